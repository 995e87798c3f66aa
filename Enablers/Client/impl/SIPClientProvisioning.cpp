// The client's side of provisioning: binding, starting, applying
// documents, turning provisioned values into stack settings, and the
// provisioning object's callbacks.
//
// The listener callbacks arrive on the provisioning object's threads
// (socket-queue thread for HTTP answers, the timer thread, the caller's
// thread for supplied documents); like the rest of the client they take no
// lock and rely on the service layer's one-command-at-a-time rule.
#include "Enablers/Client/impl/SIPClientImpl.h"

#include "Enablers/Client/impl/RcseAutoconfig.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"

// Connects the provisioning object to the SIP stack, the client state and the client handler.
// initProvisioning prepares the object and provisioning starts a first run or reports a finished
// one; results then come back through the listener callbacks. Successful results pass through
// configStackFromProv, which writes identity, credentials and proxies, before the handler hears of
// them. Failures reach the handler, start a retry or end in SignOut, depending on the client state
// and the code. The callbacks share m_pendingMessage, which getPendingMessage reads back, and
// m_waitReason, which a validation failure sets and a validation success clears.
SAL_LOG_CHANNEL(getClientLog, "sip.ua.client")

// A line that begins with the function name and "()" followed directly by
// the text (the usual "(): " does not fit these lines).
#define CLIENT_LOG_BARE(level, format, ...)                                                               \
  do {                                                                                                    \
    if (SAL::Logger* bareLogger_ = getClientLog(level)) {                                                 \
      char bareFn_[128];                                                                                  \
      bareLogger_->log(level, "%s()" format,                                                              \
                       SAL::qualifiedFunctionName(__PRETTY_FUNCTION__, bareFn_, sizeof bareFn_)          \
                           __VA_OPT__(, ) __VA_ARGS__);                                                   \
    }                                                                                                     \
  } while (0)

using SAL::ConfigurationStore;

namespace SIP {

namespace {

// Numbers of the sign-out paths of this file (the "Signing out (%d)" line).
enum : int32_t {
  // Each value belongs to one SignOut call, so the number in the log tells which branch ended the
  // session. Keep them distinct when adding a path.
  kSignOutProvisioningFailed = 51,
  kSignOutEuaRefused = 52,
  kSignOutIdentityChanged = 53,
  kSignOutValidationUnusable = 54,
  kSignOutValidationFailed = 55,
};

// Hands the client's state changes to the auto-configuration object, which
// is not a client-state listener itself. Called on the client's threads.
class AutoconfigStateForwarder : public ClientStateListener {
 public:
  explicit AutoconfigStateForwarder(RCS::RcseAutoconfig* target) : m_target(target) {}
  void onClientStateChange(int32_t oldState, int32_t newState) override {
    m_target->onClientStateChange(oldState, newState);
  }

 private:
  // Held by smart pointer, so the target stays alive as long as the forwarder can still receive
  // state changes.
  SAL::SmartPtr<RCS::RcseAutoconfig> m_target;
};

// The failure code the service observer hears for a result of firstTime;
// 0 for results that are reported later through the listener.
int32_t firstTimeFailure(int32_t result) {
  // Only -1 to -10 count as failures: -4 becomes PROV_NO_SIMCARD, while -3 falls into the
  // PROV_INTERNAL_ERROR group. On 0, provisioning() dispatches nothing.
  switch (result) {
    case -10:
      return PROV_DORMANT;
    case -9:
      return PROV_DISABLED_RETRY_ON_USER_ACTION;
    case -8:
      return PROV_SIM_BLACKLISTED;
    case -7:
      return PROV_DISABLED;
    case -4:
      return PROV_NO_SIMCARD;
    case -6:
    case -5:
    case -3:
    case -2:
    case -1:
      return PROV_INTERNAL_ERROR;
    default:
      return 0;
  }
}

ProvisioningMessage messageWithText(const char* text) {
  ProvisioningMessage message;
  message.text = text;
  return message;
}

// A null identity yields an empty string, so log lines can print it without a check of their own.
aString uriText(const SAL::SmartPtr<SIPStackIdentity>& identity) {
  return identity ? identity->getUri().getAddress(true) : aString();
}

// Copies the provisioned credentials into the identity in use.
void copyCredentials(const SAL::SmartPtr<SIPStackIdentity>& current,
                     const SAL::SmartPtr<ProvisionedIdentity>& provisioned) {
  // When the first provisioned identity became the client's own, both pointers refer to one object
  // and there is nothing to copy. The cast brings the provisioned pointer to the base type so that
  // the two addresses can be compared.
  if (!current || !provisioned || current.get() == static_cast<SIPStackIdentity*>(provisioned.get())) return;
  MD5Authenticator* target = current->getAuthenticator();
  MD5Authenticator* source = provisioned->getAuthenticator();
  if (target && source) target->copyCredentials(*source);
}

}  // namespace

// A missing identity, authenticator or default info all give an empty string. onReprovisionSms
// relies on this: a request that names a user then fails the comparison instead of hitting a null
// pointer.
aString privateUserOf(const SAL::SmartPtr<SIPStackIdentity>& identity) {
  if (!identity || !identity->getAuthenticator()) return aString();
  MD5Authenticator::InfoPtr info = identity->getAuthenticator()->getDefaultInfo();
  if (!info) return aString();
  // The returned copy is built before the lock is released, so another thread that takes the lock
  // cannot change the user name halfway through.
  SAL::MutexLock lock(info->m_lock);
  return info->m_user;
}

void SIPClientImpl::initProvisioning(const char* imsi) {
  CLIENT_LOG_BARE(SAL::LOG_INFO, "");
  // Clearing the flags is enough to withdraw an old message: getPendingMessage tests bit 0 and
  // ignores the text and title still stored.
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
    // resetProvisioning runs this method again, so the forwarder is created and registered only
    // the first time. A second one would deliver every state change twice.
    if (!m_autoconfigForwarder) {
      m_autoconfigForwarder.attach(new AutoconfigStateForwarder(autoconfig));
      addHandler(m_autoconfigForwarder.get());
    }
    // A null and an empty IMSI are both passed on as nullptr, so init sees a single form of "none
    // given".
    result = autoconfig->init(environment, (imsi && *imsi) ? imsi : nullptr);
  } else {
    result = provisioning->init();
  }
  // Any non-zero result ends here with a log line only. The handler is not called and the stack is
  // left as it was.
  if (result != 0) {
    SAL_LOG_WARN(getClientLog, "Provisioning init failed - can't load identity");
    return;
  }
  // Settings from an earlier run are applied at once, so the stack is configured without waiting
  // for a new document. The handler hears nothing yet; provisioning() reports that success.
  if (provisioning->wasProvisionedOnce() > 0) {
    CLIENT_LOG_BARE(SAL::LOG_DEBUG, " Already provisioned");
    configStackFromProv();
  }
}

bool SIPClientImpl::getPendingMessage(SAL::aString& firstText, SAL::aString& secondText, uint32_t& flags) {
  // Bit 0 marks a message as present: flags 5 returns it, flags 4 does not. On false the output
  // arguments are left untouched. Reading does not consume the message, so repeated calls return
  // it again.
  if (!(m_pendingMessage.flags & 1)) return false;
  firstText = m_pendingMessage.text;
  secondText = m_pendingMessage.title;
  flags = m_pendingMessage.flags;
  return true;
}

void SIPClientImpl::provisioning() {
  CLIENT_LOG_BARE(SAL::LOG_INFO, "");
  SAL::SmartPtr<ClientHandler> handler = clientHandler();
  const ProvisioningMessage empty;
  SAL::SmartPtr<Provisioning> provisioning = m_provisioning;
  if (provisioning) {
    // The result has three meanings: negative is an error, 0 means never provisioned, and positive
    // means a usable earlier run. Each takes its own way out below.
    const int32_t provisionedOnce = provisioning->wasProvisionedOnce();
    if (provisionedOnce < 0) {
      if (handler) handler->onProvisioningFailed(PROV_INTERNAL_ERROR, empty);
      return;
    }
    if (provisionedOnce == 0) {
      // Only an immediate failure is dispatched here. A result that maps to 0 returns silently,
      // because its outcome arrives later through the listener; reporting success now would be too
      // early.
      const int32_t failure = firstTimeFailure(provisioning->firstTime());
      if (failure != 0 && handler) handler->onProvisioningFailed(failure, empty);
      return;
    }
    // With this setting on and validation in progress, success is not announced from the earlier
    // run. The validation callbacks decide instead, and the return value of validate() is only
    // logged.
    if (ConfigurationStore::getInt("Client.ReprovisionImmediately", 0) != 0 && provisioning->isValidating()) {
      const int32_t result = provisioning->validate();
      SAL_LOG_DEBUG(getClientLog, "Provisioning::validate() returned %d", result);
      return;
    }
  }
  if (!handler) return;
  // Without a provisioning object, an identity that is already set is enough to succeed. With one,
  // this point is reached only after an earlier successful run.
  if (!provisioning && !m_identity)
    handler->onProvisioningFailed(PROV_NO_CREDENTIALS, empty);
  else
    handler->onProvisioningSucceeded();
}

void SIPClientImpl::resetProvisioning() {
  SAL::SmartPtr<Provisioning> provisioning = m_provisioning;
  if (!provisioning) {
    SAL_LOG_ERROR(getClientLog, "Provisioning is null");
    return;
  }
  // The reset must come before initProvisioning, which asks wasProvisionedOnce and would otherwise
  // apply the settings that are being discarded.
  provisioning->resetProvisioningState();
  initProvisioning(m_imsi.c_str());
}

void SIPClientImpl::applyProvisioningFile(const char* path) {
  TiXmlDocument document;
  // The path is checked before LoadFile, so null and empty paths share the parse-failure route.
  // That route goes through onProvisioningFailed, which also signs out a client whose state is
  // above CLIENT_REGISTERING.
  if (!path || !*path || !document.LoadFile(path)) {
    onProvisioningFailed(PROV_PROTOCOL_ERROR, messageWithText("Parse failed or file not found"));
    return;
  }
  applyProvisioningDocument(document);
}

void SIPClientImpl::applyProvisioningDocument(TiXmlDocument& document) {
  SAL::SmartPtr<Provisioning> provisioning = m_provisioning;
  // Unlike a document that fails to apply, this case triggers neither listener callback; the
  // caller gets only the log line.
  if (!provisioning) {
    SAL_LOG_WARN(getClientLog, "No provisioning object; document ignored");
    return;
  }
  // The OMA spelling "parm" becomes "param" in a copy; the caller's
  // document stays as it was.
  TiXmlDocument copy(document);
  // An empty document has no root element, so there is nothing to rename, and applyDoc decides
  // what to make of it.
  if (TiXmlElement* root = copy.RootElement()) renameParmElements(*root);
  if (provisioning->applyDoc(copy))
    onProvisioningSucceeded();
  else
    onProvisioningFailed(PROV_PROTOCOL_ERROR, messageWithText("Parse failed or missing attributes"));
}

// Applies identity, proxies, service scheme and Q-value in that order, and returns false when a
// needed value is missing or the discovery kind is unsupported. A false return does not undo
// earlier steps: by then the identity may be set and the proxy list cleared.
bool SIPClientImpl::configStackFromProv() {
  CLIENT_LOG_BARE(SAL::LOG_DEBUG, "");
  SAL::SmartPtr<Provisioning> provisioning = m_provisioning;
  if (!provisioning) return false;
  SAL::SmartPtr<SIPStack> stack = m_stack;
  // Read once, so that the blocks below agree on whether this is a first setup or a change under a
  // registered client.
  const int32_t state = getState();
  const bool rediscover = ConfigurationStore::getInt("Client.RediscoverProxyOnReprovisioning", 1) != 0;

  // Before registration an identity is mandatory, so its absence ends the method. The block for
  // registered clients further down tolerates a missing one and carries on.
  if (state < CLIENT_REGISTERED) {
    SAL::SmartPtr<ProvisionedIdentity> provisioned;
    if (provisioning->getMyIdentity(provisioned) != 0 || !provisioned) return false;
    SAL::SmartPtr<SIPStackIdentity> current = m_identity;
    // The first identity replaces whatever the stack held. Later runs keep the existing object and
    // refresh only its credentials, so holders of that pointer stay valid.
    if (!current) {
      if (stack) {
        stack->clearIdentities();
        stack->addIdentity(provisioned);
      }
      setIdentity(provisioned);
    } else {
      copyCredentials(current, provisioned);
    }
  }

  // With rediscovery switched off, a registered client keeps its proxies and only the identity and
  // later steps run.
  if (state < CLIENT_REGISTERED || rediscover) {
    if (stack) {
      // The old list has to go first, since addProxy below would otherwise add the new entries
      // beside outdated ones.
      stack->clearProxies();
      SIPStackImpl::configureDnsServers();
    }
    ImsMo imsMo;
    if (provisioning->getImsMo(imsMo) != 0) return false;
    aString forced;
    // Replaces kind as well as address, so the override also works when the document asked for
    // discovery by name. getImsMo must still have succeeded before this point.
    if (ConfigurationStore::getValue("Client.OverrideOmaPcscfAddress", forced)) {
      SAL_LOG_INFO(getClientLog, "Forcing P-CSCF address from config");
      imsMo.kind = ImsMo::kNumeric;
      imsMo.address = SAL::Host(forced);
    }
    if (imsMo.kind == ImsMo::kNumeric) {
      // A P-CSCF given without a port: 5060 for UDP and TCP, 5061 for TLS
      // (RFC 3261 19.1.2); a port given serves all three.
      SAL::Host plain(imsMo.address), secure(imsMo.address);
      // With no port given, plain gets 5060 and secure 5061. With 5070 given and portDefaulted
      // false, both keep 5070.
      if (imsMo.portDefaulted || imsMo.address.getPort() == 0) {
        plain.setPort(5060);
        secure.setPort(5061);
      }
      const aString address = plain.toUriHost(true);
      SAL_LOG_DEBUG(getClientLog, "Using host %s", address.c_str());
      const aString proxy = aString("sip:") + address;
      if (stack) {
        // The main proxy and entry 0 are the same URI without a transport parameter; entries 1 and
        // 2 name TCP and TLS. Only the TLS entry is built from the secure host, because its
        // default port differs.
        stack->setProxy(Uri(proxy));
        stack->addProxy(Uri(proxy), 0);
        stack->addProxy(Uri(proxy + ";transport=tcp"), 1);
        stack->addProxy(Uri(aString("sip:") + secure.toUriHost(true) + ";transport=tls"), 2);
      }
    } else if (imsMo.kind == ImsMo::kFqdn) {
      SAL_LOG_DEBUG(getClientLog, "Using NAPTR host %s", imsMo.name.c_str());
      // No proxy is added in this case. The name is left in the configuration store, and the list
      // cleared above stays empty as far as this method is concerned.
      ConfigurationStore::setString("DNS.NAPTR", imsMo.name.c_str());
    } else {
      CLIENT_LOG_BARE(SAL::LOG_DEBUG, " Unsupported discovery mechanism %u", uint32_t(imsMo.kind));
      return false;
    }
  }

  if (state >= CLIENT_REGISTERED) {
    SAL::SmartPtr<ProvisionedIdentity> provisioned;
    if (provisioning->getMyIdentity(provisioned) == 0 && provisioned) {
      SAL::SmartPtr<SIPStackIdentity> current = m_identity;
      // A changed address is handed to the handler, and the method returns true at once:
      // credentials, rediscovery, service scheme and listener notification are all skipped.
      // Without a handler, the identity in use keeps its address and takes only the new
      // credentials.
      if (current && !provisioned->getUri().matches(current->getUri())) {
        SAL_LOG_WARN(getClientLog, "Local identity changed %s => %s", uriText(current).c_str(),
                     provisioned->getUri().getAddress(true).c_str());
        if (SAL::SmartPtr<ClientHandler> handler = clientHandler()) {
          handler->onProvisionedIdentityChanged(current, provisioned);
          return true;
        }
      }
      copyCredentials(current, provisioned);
    }
    // Placed after the credential copy, so that work started by the rediscovery finds the new
    // credentials.
    if (rediscover) rediscoverProxies(true, 0);
  }

  if (m_serviceScheme) m_serviceScheme->resetServiceScheme(m_configuration.get());
  if (SAL::SmartPtr<SIPStackIdentity> identity = m_identity) {
    const aString qValue = m_configuration ? m_configuration->getString("APPLICATION/Ext/Q-Value", "") : aString();
    identity->setQValue(qValue.c_str());
  }
  // The post-increment makes the first complete run silent: the counter goes from 0 to 1 without
  // notifying, and the second run sees 1 and notifies. Runs that returned early are not counted.
  if (m_provisioningCounter++ > 0 && m_configuration) m_configuration->notifyListeners();
  return true;
}

void SIPClientImpl::onReprovisionSms(const char* privateIdentity) {
  SAL_LOG_INFO(getClientLog, "");
  SAL::SmartPtr<Provisioning> provisioning = m_provisioning;
  if (!provisioning) {
    SAL_LOG_INFO(getClientLog, "Provisioning is not configured in this client - aborting");
    return;
  }
  // Both 0 (never provisioned) and negative (error) stop here, as there is no earlier document to
  // expire.
  if (provisioning->wasProvisionedOnce() <= 0) {
    SAL_LOG_INFO(getClientLog, "Client was not provisioned before - aborting");
    return;
  }
  // Only a request that names an IMPI is checked against ours.
  if (privateIdentity && privateUserOf(m_identity) != privateIdentity) {
    SAL_LOG_WARN(getClientLog, "Reprovision SMS does not match our IMPI - aborting");
    return;
  }
  // The value from before any change drives both tests. A state above CLIENT_REGISTERED only
  // switches to CLIENT_REPROVISIONING; exactly CLIENT_REGISTERED also unregisters, provided a
  // registration exists. Lower states go straight to validation.
  const int32_t state = getState();
  if (state > CLIENT_REGISTERED) setState(CLIENT_REPROVISIONING);
  SAL::SmartPtr<Registration> registration = getRegistration();
  if (registration && state == CLIENT_REGISTERED) {
    SAL_LOG_INFO(getClientLog, "Sending REGISTER with expires=0");
    // Set before Unregister, so anything that reacts to the unregistering already sees the
    // reprovisioning state. onProvisioningSucceeded later looks for this state to start
    // registering again.
    setState(CLIENT_REPROVISIONING);
    registration->Unregister(m_identity);
  }
  // Must precede validate(), so that validation runs with the current document already marked as
  // expired.
  provisioning->expireCurrentDocument();
  provisioning->validate();
}

// ---------------------------------------------------------------- ProvisioningListener

void SIPClientImpl::onProvisioningSucceeded() {
  CLIENT_LOG_BARE(SAL::LOG_INFO, "");
  // The settings are applied before anyone is told of success. If they cannot be applied, the
  // handler hears a failure instead, and onProvisioningFailed may sign out.
  if (!configStackFromProv()) {
    onProvisioningFailed(PROV_INTERNAL_ERROR, ProvisioningMessage());
    return;
  }
  // Completes the cycle begun by onReprovisionSms: the client left its registration for the new
  // document and now registers again with the new settings.
  if (getState() == CLIENT_REPROVISIONING) {
    setState(CLIENT_RECONNECTING);
    retryRegistration(-1, RETRY_REGISTER);
  }
  SAL::SmartPtr<ClientHandler> handler = clientHandler();
  // The state is read again because the block above may have changed it; its current value selects
  // the first-time or the repeat callback.
  if (getState() < CLIENT_REGISTERED) {
    SAL_LOG_INFO(getClientLog, "Dispatching onProvisioningSucceeded");
    if (handler) handler->onProvisioningSucceeded();
  } else {
    SAL_LOG_INFO(getClientLog, "Dispatching onReprovisioningSucceeded");
    if (handler) handler->onReprovisioningSucceeded();
  }
}

void SIPClientImpl::onProvisioningDocument(const TiXmlDocument& document) {
  // Only the stored configuration changes here. Stack settings follow when configStackFromProv
  // runs.
  if (m_configuration) m_configuration->setDocument(document);
}

void SIPClientImpl::onProvisioningFailed(int32_t code, const ProvisioningMessage& message) {
  SAL_LOG_INFO(getClientLog, "fail_code=%d", code);
  if (SAL::SmartPtr<ClientHandler> handler = clientHandler()) handler->onProvisioningFailed(code, message);
  // Up to and including CLIENT_REGISTERING, the handler's callback is the whole reaction. Above
  // that the session ends, and the reason is recorded before SignOut so that it is in place when
  // signing out begins. The same reason is used for every code.
  if (getState() > CLIENT_REGISTERING) {
    recordSignInFailure(REASON_AUTOCONFIG_DEPROVISIONED, nullptr);
    SAL_LOG_WARN(getClientLog, "Signing out (%d)", kSignOutProvisioningFailed);
    SignOut();
  }
}

void SIPClientImpl::showProvisioningEua(const ProvisioningMessage& message) {
  SAL_LOG_WARN(getClientLog, "Need user confirmation before proceeding");
  // Stored before the handler is called, so getPendingMessage can already return it during the
  // callback.
  m_pendingMessage = message;
  SAL::SmartPtr<ClientHandler> handler = clientHandler();
  // A missing handler counts as a refusal, since nobody could have confirmed. On acceptance the
  // client state is left alone.
  if (!handler || !handler->onAutoconfigMessage(message.title, message.text, message.flags)) {
    SAL_LOG_WARN(getClientLog, "Signing out (%d)", kSignOutEuaRefused);
    SignOut();
  }
}

void SIPClientImpl::showSystemMessage(const ProvisioningMessage& message) {
  SAL_LOG_INFO(getClientLog, "Sending system message (non-EUA)");
  // Replaces any message still pending. Unlike the confirmation request above, the outcome never
  // signs the client out.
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

void SIPClientImpl::onValidationSucceeded() {
  // Ends the wait that onValidationFailed recorded as 1, 2 or 4.
  m_waitReason = -1;
  if (SAL::SmartPtr<RCS::RcseCapabilities> capabilities = getCapabilities())
    capabilities->setStateFlags(capabilities->getStateFlags() | RCS::RcseCapabilities::kStateValidated);

  // Outside the verifying state the identity must be unchanged, and one that cannot be read counts
  // as changed. In the verifying state this comparison is skipped.
  if (getState() != CLIENT_REGISTERING_VERIFYING) {
    SAL::SmartPtr<ProvisionedIdentity> provisioned;
    SAL::SmartPtr<SIPStackIdentity> current = m_identity;
    const bool found = m_provisioning && m_provisioning->getMyIdentity(provisioned) == 0 && provisioned;
    // Without an identity in use there is nothing the server could change.
    if (!found || (current && !provisioned->getUri().matches(current->getUri()))) {
      SAL_LOG_WARN(getClientLog, "Identity has changed during validation. Previous identity %s   Server-provided identity %s",
                   uriText(current).c_str(), found ? provisioned->getUri().getAddress(true).c_str() : "");
      recordSignInFailure(REASON_AUTOCONFIG_CHANGED_IDENTITY, nullptr);
      SAL_LOG_WARN(getClientLog, "Signing out (%d)", kSignOutIdentityChanged);
      SignOut();
      return;
    }
  }

  CLIENT_LOG_BARE(SAL::LOG_INFO, "");
  if (getState() != CLIENT_REGISTERING_VERIFYING) {
    onProvisioningSucceeded();
    return;
  }
  // The settings must be in place before initMyStack, which brings the stack up with them. If they
  // cannot be applied, the client signs out rather than continue with the old ones.
  if (configStackFromProv()) {
    initMyStack();
    SAL_LOG_INFO(getClientLog, "Dispatching onReprovisioningSucceeded()");
    if (SAL::SmartPtr<ClientHandler> handler = clientHandler()) handler->onReprovisioningSucceeded();
  } else {
    recordSignInFailure(REASON_AUTOCONFIG_FAILED, nullptr);
    SAL_LOG_WARN(getClientLog, "Signing out (%d)", kSignOutValidationUnusable);
    SignOut();
  }
}

// Ends in one of three ways: waiting with a recorded reason while registration proceeds, a plain
// retry after a time-out, or recording a failure and signing out.
void SIPClientImpl::onValidationFailed(int32_t code, const ProvisioningMessage& message) {
  SAL_LOG_INFO(getClientLog, "fail_code=%d", code);
  SAL::SmartPtr<ClientHandler> handler = clientHandler();
  const int32_t state = getState();

  const bool retryable = code == PROV_NO_CREDENTIALS || code == PROV_TEMPORARILY_SUSPENDED || code == -6;
  // Retrying is off by default, so these codes normally fall through to the checks below like any
  // other failure.
  if (retryable && ConfigurationStore::getInt("RCSe.Autoconfig.RetryIfValidating", 0) != 0) {
    m_pendingMessage = message;
    if (code == PROV_NO_CREDENTIALS) {
      m_waitReason = 1;
      // Only this code moves the client state; the other two retryable codes leave it alone. The
      // choice depends on whether the client had reached CLIENT_REGISTERED.
      setState(state < CLIENT_REGISTERED ? CLIENT_REGISTERING : CLIENT_RECONNECTING);
    } else if (code == PROV_TEMPORARILY_SUSPENDED) {
      // Either bit 0 or bit 3 is enough: flags 8 gives 4, flags 2 gives 1.
      m_waitReason = (message.flags & (1u | 8u)) ? 4 : 1;
    } else {
      m_waitReason = 2;
    }
    // Uses getState() instead of the value saved on entry, which may be out of date after the
    // setState above.
    if (handler) handler->onSignInTimingOut(getState(), ACTIVITY_PROVISIONING_INACTIVE);
    SAL::SmartPtr<SIPStack> stack = m_stack;
    // Registration needs a working transport. Without one the stack is brought up first; otherwise
    // registration is retried directly.
    if (!stack || !stack->isTransportReady()) {
      initMyStack();
      return;
    }
    retryRegistration(-1, RETRY_REGISTER);
    return;
  }

  // Outside 1 to 255 no failure reason is recorded and a time-out gets no retry; the method goes
  // straight to the optional message and SignOut.
  if (state > 255 || state < 1) {
    SAL_LOG_WARN(getClientLog, "RCS-e services disabled from server - signing out");
  } else {
    if (code == PROV_TIMED_OUT) {
      if (handler) handler->onSignInTimingOut(state, ACTIVITY_PROVISIONING_HTTP);
      retryRegistration(-1, RETRY_REGISTER);
      return;
    }
    int32_t reason = REASON_AUTOCONFIG_FAILED;
    // Bit 1 takes precedence over the code: PROV_DEPROVISIONED with flags 3 records
    // REASON_AUTOCONFIG_NO_RETRY, and bit 0 then also shows the message.
    if (message.flags & 2u)
      reason = REASON_AUTOCONFIG_NO_RETRY;
    else if (code == PROV_DEPROVISIONED)
      reason = REASON_AUTOCONFIG_DEPROVISIONED;
    recordSignInFailure(reason, nullptr);
  }
  // The handler's answer is ignored, because the sign-out follows either way. The message goes out
  // first, while the session still exists.
  if ((message.flags & 1u) && handler) handler->onAutoconfigMessage(message.title, message.text, message.flags);
  SAL_LOG_WARN(getClientLog, "Signing out (%d)", kSignOutValidationFailed);
  SignOut();
}

void SIPClientImpl::onMsisdnRequired(int32_t deviceKind) {
  // Only exactly CLIENT_REGISTERED holds the request back; in any other state the handler is asked
  // at once.
  if (getState() == CLIENT_REGISTERED) {
    SAL_LOG_INFO(getClientLog, "Client state is registered, reprovision will be deferred until next registration");
    return;
  }
  if (SAL::SmartPtr<ClientHandler> handler = clientHandler())
    handler->onMsisdnRequired(deviceKind);
  else
    SAL_LOG_WARN(getClientLog, "No ClientHandler defined");
}

void SIPClientImpl::onOtpRequired(int32_t value) {
  if (SAL::SmartPtr<ClientHandler> handler = clientHandler())
    handler->onOtpRequired(value);
  else
    SAL_LOG_WARN(getClientLog, "No ClientHandler defined");
}

void SIPClientImpl::onProvisioningTimingOut() {
  // Reports progress only: the state stays as it is and no retry or sign-out starts here.
  if (SAL::SmartPtr<ClientHandler> handler = clientHandler())
    handler->onSignInTimingOut(getState(), ACTIVITY_PROVISIONING_HTTP);
}

// The protocol travels as a number; 0 stands for none given.
int32_t SIPClientImpl::onOpenWebPage(const SAL::aString& url, int32_t protocol) {
  aString protocolText("null");
  // Only the log text is affected; the handler receives the number itself, including 0.
  if (protocol != 0) protocolText.format("%d", int(protocol));
  SAL_LOG_INFO(getClientLog, "url %s, protocol %s", url.c_str(), protocolText.c_str());
  SAL::SmartPtr<ClientHandler> handler = clientHandler();
  if (!handler) {
    if (SAL::Logger* logger = getClientLog(SAL::LOG_WARN)) logger->log(SAL::LOG_WARN, "No handler");
    return 0;
  }
  // The handler's answer becomes 1 or 0, so a refusal and a missing handler look the same to the
  // caller.
  return handler->onWebPage(url, protocol) ? 1 : 0;
}

}  // namespace SIP
