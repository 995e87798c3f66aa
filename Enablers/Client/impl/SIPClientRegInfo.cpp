// The reg-event subscription of the client.
#include "Enablers/Client/impl/SIPClientImpl.h"

#include "Enablers/Client/impl/RegInfo3gpp.h"
#include "SAL/Log/LogChannel.h"

// Creates reg-event listeners tied to the client through one shared slot, and subscribes the
// current identity to the "reg" event package of a resource.
SAL_LOG_CHANNEL(getClientLog, "sip.ua.client")

namespace SIP {

void SIPClientImpl::createRegInfo(SAL::SmartPtr<RegInfo3gpp>& out, int32_t flag) {
  out.clear();
  // Any flag other than 0 leaves the output empty, so callers must expect a null listener.
  if (flag != 0) return;
  out.attach(new RegInfo3gpp(m_regInfoSlot.link(this)));
}

void SIPClientImpl::createRegInfoListener(SAL::SmartPtr<SubscriptionListener>& out, int32_t flag) {
  SAL::SmartPtr<RegInfo3gpp> regInfo;
  createRegInfo(regInfo, flag);
  out = regInfo.get();
}

void SIPClientImpl::subscribeRegEvent(SubscriptionPtr& out, const Uri& resource, int32_t expires,
                                      SubscriptionListener* listener) {
  out.clear();
  SAL::SmartPtr<SubscriptionManager> subscriptions = m_subscriptionManager;
  SAL::SmartPtr<SIPStackIdentity> identity = m_identity;
  if (!subscriptions || !identity) {
    SAL_LOG_WARN(getClientLog, "No subscription manager or identity");
    return;
  }
  // Only -1 is replaced by the operator's expiry; 0 and every other value go to Subscribe() as
  // given.
  if (expires == -1) expires = m_operatorSettings.regEventExpiry;
  out = subscriptions->Subscribe(identity, resource, "application/reginfo+xml", "reg", false, expires, listener,
                                 false, nullptr);
}

// Affects the slot that createRegInfo() links its objects to.
void SIPClientImpl::detachRegInfo() { m_regInfoSlot.detach(); }

}  // namespace SIP
