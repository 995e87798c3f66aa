// The MSRP dialog manager: the transports of the MSRP sessions.
#include "Enablers/MSRP/MSRPDialogManager.h"

#include "Enablers/MSRP/MSRPMediaDialog.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"

SAL_LOG_CHANNEL(getLog, "sip.media.msrp.manager")

namespace SIP {

namespace {

// The stack's transport kind of TLS.
const int kStackTransportTls = 2;

}  // namespace

void MSRPDialogManager::create(SAL::SmartPtr<MSRPDialogManager>& out, SIPStack* stack,
                               SubscriptionManager* subscriptions, SIPStackIdentity* identity) {
  out.attach(new MSRPDialogManager(stack, subscriptions, identity));
  out->init();
}

MSRPDialogManager::MSRPDialogManager(SIPStack* stack, SubscriptionManager* subscriptions, SIPStackIdentity* identity)
    : MediaDialogManagerImpl(stack, subscriptions, identity) {}

MSRPDialogManager::~MSRPDialogManager() = default;

void MSRPDialogManager::createDialog(SAL::SmartPtr<MediaDialog>& out, const Uri& uri, bool reuse) {
  if (reuse && SAL::ConfigurationStore::getInt("MSRPMediaDialog.SinglePerUser", 0) != 0) {
    SAL::MutexLock lock(m_DialogLock);
    for (int i = 0; i < m_Dialogs.size(); ++i) {
      if (m_Dialogs[i]->getDialog() && m_Dialogs[i]->getRemoteUri().matches(uri)) {
        out = m_Dialogs[i];
        return;
      }
    }
  }
  MediaDialogPtr created(MSRPMediaDialog::createOutgoing(this, uri).get());
  {
    SAL::MutexLock lock(m_DialogLock);
    m_Dialogs.add(created);
  }
  out = created;
}

void MSRPDialogManager::registerSessionFactory(SessionFactory factory) {
  FactoryEntry entry;
  entry.mediaType = "message";
  entry.factory = factory;
  m_sessionFactories.add(entry);
}

MediaSessionPtr MSRPDialogManager::createSessionFromFactory(MediaDialog* dialog, const aString& mediaType) {
  for (int i = 0; i < m_sessionFactories.size(); ++i) {
    if (m_sessionFactories[i].mediaType != mediaType || !m_sessionFactories[i].factory) continue;
    MediaSessionPtr session;
    m_sessionFactories[i].factory(session, dialog);
    if (session) return session;
  }
  return MediaSessionPtr();
}

aString MSRPDialogManager::getMsrpScheme() {
  const int32_t mode = SAL::ConfigurationStore::getInt("MediaDialog.MSRPoTLS", 0);
  if (mode == 0) return aString("msrp");
  if (mode == 1) return aString("msrps");
  SAL::SmartPtr<SIPStack> stack = getStack();
  return aString(stack && stack->getTransport() == kStackTransportTls ? "msrps" : "msrp");
}

SAL::SmartPtr<MSRPMediaSessionTransport> MSRPDialogManager::createTransport(MSRPTransportHandler* handler) {
  SAL::SmartPtr<SIPStack> stack = getStack();
  if (!stack) return SAL::SmartPtr<MSRPMediaSessionTransport>();
  SAL::SmartPtr<MSRPMediaSessionTransport> transport;
  transport.attach(new MSRPMediaSessionTransport(handler, nullptr));
  transport->setIdentity(getIdentity().get());
  const SAL::Host local = stack->getLocalAddress();
  const aString scheme = getMsrpScheme();
  if (!transport->bindLocal(local.getType() == SAL::Host::IPv6 ? 2 : 1, stack.get(), scheme.c_str(), nullptr,
                            stack->getSocketQueue().get())) {
    SAL_LOG_WARN(getLog, "createTransport(): binding failed");
    transport->clearHandler();
    return SAL::SmartPtr<MSRPMediaSessionTransport>();
  }
  return transport;
}

}  // namespace SIP
