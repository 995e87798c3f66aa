// Sign-in, stack set-up, P-CSCF discovery, REGISTER and retry scheduling,
// sign-out and the packet trace.
#include <cstring>
#include <string>

#include "Enablers/Client/impl/SIPClientImpl.h"
#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/PcapFile.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Types/TransportUri.h"

// Takes the client from sign-in to its REGISTER and out again. SignIn() settles the port and,
// unless provisioning must be validated first, calls initMyStack(), which sets up the transport
// and uses a known proxy or starts discovery. A found proxy leads through onProxyResolved() to
// sendRegisterRequest(), which connects first if it has to. Later attempts wait on the one timer
// that retryRegistration() arms. Failures are recorded before SignOut(), which reports them
// according to the client state; a registered client passes through it twice, first waiting for
// its enablers and then de-registering.
SAL_LOG_CHANNEL(getClientLog, "sip.ua.client")

using SAL::ConfigurationStore;

namespace SIP {

namespace {

// Paths that give up and sign out, told apart in the "Signing out (%d)" line.
enum SignOutPath : int {
  SIGN_OUT_NO_DOMAIN = 20,
  SIGN_OUT_NO_PROXY = 21,
  SIGN_OUT_NO_TRANSPORT = 22,
  SIGN_OUT_DNS_FAILURE = 23,
  SIGN_OUT_ENABLERS_DONE = 24,
};

// The services whose DNS hints the provisioning document may carry.
const char* const kHintServices[] = {"SIP_D2U", "SIP_D2T", "SIPS_D2T"};

// A default proxy the client can send to: a host and a port.
bool isUsableProxy(const Uri& proxy) { return proxy.hasHostAndPort(); }

// A proxy URI's host as an address with the URI's port (when none, 5060, or
// 5061 for TLS).
SAL::Host proxyEndpoint(const Uri& proxy) {
  SipUri copy(proxy);
  SAL::Host address = copy.resolveHost();
  address.setPort(proxy.getPort() ? proxy.getPort() : TransportUri::defaultPortOf(proxy));
  return address;
}

// The identity's address without scheme and parameters: user, "@", host and
// the port when it has one.
std::string identityAddress(const Uri& uri) {
  std::string text;
  if (!uri.getUser().isEmpty()) {
    text += uri.getUser().c_str();
    text += '@';
  }
  text += uri.getHost().c_str();
  // User "a", host "b" and port 5070 give "a@b:5070"; without a port the result is "a@b". SignIn()
  // builds the mutex name from this, so equal identities must give equal texts.
  if (uri.getPort() != 0) text += ":" + std::to_string(uri.getPort());
  return text;
}

// A host text that names a machine rather than giving its address.
bool isHostName(const aString& host) {
  // A colon or an opening bracket marks an IPv6 address, so a "host:port" text must go through
  // hostPart() first.
  if (host.isEmpty() || host.find(":") >= 0 || host.startsWith("[")) return false;
  // Digits and dots alone are taken for an IPv4 address; one other character makes the text a
  // name.
  for (const char* c = host.c_str(); *c; ++c)
    if (!((*c >= '0' && *c <= '9') || *c == '.')) return true;
  return false;
}

// The name part of a "host:port" text.
aString hostPart(const aString& text) {
  aString host = text;
  host.trim();
  const int colon = host.find(":");
  // Only a single colon separates a port: "pcscf1:5061" gives "pcscf1". Two or more colons mean an
  // IPv6 address, so "a::1" is left whole.
  if (colon >= 0 && host.find(":", colon + 1) < 0) host = host.mid(0, colon);
  return host;
}

}  // namespace

// ---------------------------------------------------------------- sign-in

void SIPClientImpl::SignIn(int32_t port) {
  SIPStackImpl::configureDnsServers();
  SAL::logTimed(getClientLog, SAL::LOG_INFO, "%s()", "SIP::SIPClientImpl::SignIn");
  if (m_serviceScheme) m_serviceScheme->resetServiceScheme(m_configuration.get());
  // A failure recorded by an earlier attempt must not be reported as the result of this one.
  m_signInFailurePending = false;

  const int32_t state = getState();
  // States above Unregistering mean that a sign-in is running or done, so a second call changes no
  // state.
  if (state > CLIENT_UNREGISTERING) {
    SAL_LOG_WARN(getClientLog, "Wrong client state %s", stateToString(state));
    return;
  }
  if (state == CLIENT_UNREGISTERING_WAIT_ENABLERS || state == CLIENT_UNREGISTERING) {
    SAL_LOG_INFO(getClientLog, "Re-registering from state %s - disconnecting TCP sockets", stateToString(state));
    // A sign-out is still running. Its sockets, its enabler timer and its registration timers are
    // all stopped; a timer left armed would carry on the old sign-out in the middle of the new
    // sign-in.
    disconnectTcpSockets();
    if (m_timerManager) m_timerManager->cancel(m_unregisteringEnablersTimer);
    SAL_LOG_INFO(getClientLog, "Client is in state %d (%s). Deactivating existing bindings", state,
                 stateToString(state));
    abandonRegistration();
    if (SAL::SmartPtr<SIPStackIdentity> identity = m_identity)
      if (identity->getAuthenticator()) identity->getAuthenticator()->resetAuthenticatorState(nullptr, "sip");
  }

  if (ConfigurationStore::getInt("SingleInstance", 0) != 0) {
    SAL::SmartPtr<SIPStackIdentity> identity = m_identity;
    // The name contains the identity, so two instances collide only when they sign in as the same
    // user. Without an identity just the prefix is used.
    const std::string name = "Ulmar.Stack." + (identity ? identityAddress(identity->getUri()) : std::string());
    switch (m_singleInstance.acquire(name)) {
      case Platform::NamedMutex::Result::Acquired:
        break;
      case Platform::NamedMutex::Result::AlreadyExists:
        // Another holder exists, so the sign-in is refused with the client state unchanged.
        m_singleInstance.release();
        if (SAL::SmartPtr<ClientHandler> handler = clientHandler())
          handler->onSignInFailed(getState(), REASON_ANOTHER_INSTANCE_RUNNING, SimpleMessage());
        return;
      case Platform::NamedMutex::Result::Failed:
        // Nothing can be claimed here, so nothing stops this instance either.
        SAL_LOG_WARN(getClientLog, "Could not create the single-instance mutex; going on without it");
        break;
    }
  }

  int32_t chosen = port;
  // Both the argument and the setting may be 0, which then goes to the stack as the port.
  if (chosen == 0) chosen = ConfigurationStore::getInt("Client.SipPort", 0);
  if (chosen < 0 || chosen > 0xffff) {
    // Refused: cut to 16 bits it would name another port (65536 + 5060 is 5060).
    SAL_REPORT("port >= 0 && port <= 0xffff");
    m_singleInstance.release();
    if (SAL::SmartPtr<ClientHandler> handler = clientHandler())
      handler->onSignInFailed(getState(), REASON_STACK_INITIALIZE_FAILED, SimpleMessage());
    return;
  }
  m_sipPort = uint16_t(chosen);
  SAL_LOG_INFO(getClientLog, "Using port %d", int(m_sipPort));

  // With nothing to validate the stack is set up right away; otherwise this call ends after
  // starting the validation.
  if (!isValidationPending()) {
    initMyStack();
    return;
  }
  setState(CLIENT_REGISTERING_VERIFYING);
  SAL::SmartPtr<Provisioning> provisioning = m_provisioning;
  // 0 means nothing more is to be done here. Without a provisioning object the result is -1, which
  // is reported with the general autoconfiguration reason; only -7 and -4 have reasons of their
  // own.
  const int32_t result = provisioning ? provisioning->validate() : -1;
  if (result == 0) return;
  int32_t reason = REASON_AUTOCONFIG_FAILED;
  if (result == -7)
    reason = REASON_AUTOCONFIG_NO_RETRY;
  else if (result == -4)
    reason = REASON_AUTOCONFIG_NO_SIMCARD;
  if (SAL::SmartPtr<ClientHandler> handler = clientHandler()) handler->onSignInFailed(getState(), reason, SimpleMessage());
}

void SIPClientImpl::initMyStack() {
  SAL::SmartPtr<SIPStack> stack = m_stack;
  if (!stack) {
    SAL_LOG_ERROR(getClientLog, "null stack");
    return;
  }
  createPresenceManager();
  // The outcome is carried out of the locked block in this flag, so that the handler is called
  // without m_transportInitLock held.
  bool transportFailed = false;
  {
    // The quit check, the ready check and the initialization share one lock, so two threads cannot
    // both find the transport not ready and set it up at the same time.
    SAL::MutexLock lock(m_transportInitLock);
    if (m_bQuit) {
      SAL_LOG_INFO(getClientLog, "initMyStack: the client has quit");
      return;
    }
    if (!stack->isTransportReady()) {
      SAL::logTimed(getClientLog, SAL::LOG_INFO, "%s: Initializing transport", "SIP::SIPClientImpl::initMyStack");
      // The client becomes the transport's listener only when this call initialized it; a
      // transport that was ready keeps the listener it has.
      if (stack->initializeTransport(m_sipPort, 5, 0, 0))
        stack->setTransportListener(this);
      else
        transportFailed = true;
    }
  }
  if (transportFailed) {
    m_singleInstance.release();
    if (SAL::SmartPtr<ClientHandler> handler = clientHandler())
      handler->onSignInFailed(getState(), REASON_STACK_INITIALIZE_FAILED, SimpleMessage());
    return;
  }

  const aString scheme = ConfigurationStore::getString("ServiceScheme", "");
  // Loaded only when the configured name differs from the current one, so an unchanged scheme is
  // not loaded again.
  if (m_serviceScheme && !scheme.isEmpty() && scheme != m_serviceScheme->getSchemeName())
    m_serviceScheme->loadPredefinedScheme(scheme.c_str());
  applyOperatorDiallingValues();

  const bool naptr = !ConfigurationStore::getString("DNS.NAPTR", "").isEmpty();
  // With this scheme a configured NAPTR domain always leads to a new discovery, even if the stack
  // already has a usable proxy.
  if (naptr && scheme == "Zennet") {
    rediscoverProxies(true, 0);
    return;
  }

  SIPStackImpl* stackImpl = dynamic_cast<SIPStackImpl*>(stack.get());
  // The stack has lookups of its own to do, so nothing is sent yet. The state only moves forward
  // here: a client already past this step keeps its state.
  if (stackImpl && stackImpl->performDnsLookups()) {
    if (getState() < CLIENT_REGISTERING_LOCATING_PCSCF) setState(CLIENT_REGISTERING_LOCATING_PCSCF);
    SAL_LOG_INFO(getClientLog, "Waiting for stack to perfor DNS lookups");
    return;
  }
  // A proxy that is already known needs no discovery, so the flow continues as if one had just
  // ended.
  if (isUsableProxy(stack->getCurrentProxy())) {
    onProxyResolved();
    return;
  }
  if (naptr) {
    rediscoverProxies(true, 0);
    return;
  }
  SAL_LOG_WARN(getClientLog, "Cannot perform P-CSCF discovery without a valid domain");
  // Must come before SignOut(), which reports a recorded failure. From Unregistered it also
  // releases the single-instance mutex.
  recordSignInFailure(REASON_STACK_INITIALIZE_FAILED, nullptr);
  SAL_LOG_WARN(getClientLog, "Signing out (%d)", int(SIGN_OUT_NO_DOMAIN));
  SignOut();
}

// ---------------------------------------------------------------- discovery

void SIPClientImpl::performPcscfDiscovery(uint32_t delayMs) {
  SAL_LOG_INFO(getClientLog, "delay=%d", int(delayMs));
  if (m_timerManager && isTimerArmed("REREGISTER")) {
    m_timerManager->cancel(m_reRegisterTimer);
    SAL_LOG_DEBUG(getClientLog, "Clearing re-register timer as no REGISTER can go out before P-CSCF discovery completes");
  }
  if (m_timerManager && isTimerArmed("DOMAIN_DISCOVERY")) {
    SAL_LOG_WARN(getClientLog, "TimerDiscovery set; clearing");
    m_timerManager->cancel(m_domainDiscoveryTimer);
  }
  // A delayed call only arms the timer: neither the state nor the discovery object is touched
  // until the delay is over.
  if (delayMs != 0) {
    SAL_LOG_INFO(getClientLog, "Setting timer for %d ms", int(delayMs));
    armTimer(m_domainDiscoveryTimer, delayMs, 0);
    return;
  }

  SIPStackImpl::configureDnsServers();
  // A client that is registered or reconnecting keeps its state while it looks for a new proxy.
  if (getState() < CLIENT_REGISTERED) setState(CLIENT_REGISTERING_LOCATING_NETWORK);

  SAL::MutexLock lock(m_discoveryLock);
  // Created on first use and kept for later calls until releaseDomainDiscovery() or SignOut()
  // takes it away.
  if (!m_domainDiscovery) {
    m_domainDiscovery.attach(new DomainDiscoveryImpl(m_timerManager.get()));
    m_domainDiscovery->setHandler(this);
    m_domainDiscovery->setTlsNameMode(m_operatorSettings.discoveryMode);
  }
  // This extra reference keeps the object alive until the call returns, even if the member is
  // emptied meanwhile.
  SAL::SmartPtr<DomainDiscoveryImpl> discovery = m_domainDiscovery;
  // retryRegistration() measures the minimum gap between two discoveries from this moment.
  m_discoveryStartMs = m_timerManager ? m_timerManager->now() : SAL::Time::currentTimeMs();

  DnsHints hints;
  const bool withHints = readDnsHints(m_configuration.get(), hints);

  if (SAL::SmartPtr<ClientHandler> handler = clientHandler()) {
    const int32_t access = handler->ensureNetworkAccess(aString(), 0);
    SAL_LOG_INFO(getClientLog, "ensureNetworkAccess()=%d", access);
  } else {
    SAL_LOG_WARN(getClientLog, "No ClientHandler defined");
  }

  const aString domain = ConfigurationStore::getString("DNS.NAPTR", "");
  discovery->discoverProxies(domain.c_str(), withHints ? &hints : nullptr);
}

// Collects provisioned DNS answers per service and returns whether there were any. The NAPTR
// answer is the key under which the SRV addresses are stored, so a service without one is skipped
// along with its SRV entries.
bool SIPClientImpl::readDnsHints(ClientConfigurationObject* configuration, DnsHints& hints) {
  if (!configuration) return false;
  int count = 0;
  for (const char* service : kHintServices) {
    const std::string naptrKey = std::string("APPLICATION/SERVICEPROVIDEREXT/DNS_HINTS/NAPTR_") + service;
    const aString answer = configuration->getString(naptrKey.c_str(), "");
    if (answer.isEmpty()) continue;
    hints.srvNames.add(answer);
    ++count;
    // Entries are numbered from 1 and reading stops at the first empty one: with _1 and _3 set but
    // _2 missing, _3 is never read.
    for (int index = 1;; ++index) {
      const std::string srvKey =
          std::string("APPLICATION/SERVICEPROVIDEREXT/DNS_HINTS/SRV_") + service + "_" + std::to_string(index);
      const aString value = configuration->getString(srvKey.c_str(), "");
      if (value.isEmpty()) break;
      SAL::Array<SAL::Host> addresses;
      SAL::Host::resolveList(value.c_str(), addresses);
      for (int i = 0; i < addresses.size(); ++i) {
        const SAL::Host& address = addresses[i];
        // Only complete addresses count; one without a port is dropped.
        if (address.getType() == SAL::Host::Unknown || address.getPort() == 0 || address.isEmpty()) continue;
        hints.addresses[answer].add(address);
        ++count;
      }
    }
  }
  // A NAPTR answer alone is enough. One answer with two usable addresses makes a count of 3.
  return count > 0;
}

// Called for each proxy discovery finds, and adds it to the stack. The first one, index 0, also
// decides the transport type of the transactions.
void SIPClientImpl::onProxyFound(int transport, const Uri& proxy, const aString& tlsServerName, int index) {
  SAL::SmartPtr<SIPStack> stack = m_stack;
  if (!stack) return;
  if (index == 0)
    if (SAL::SmartPtr<TransactionManager> transactions = stack->getTransactionManager())
      transactions->setTransportType(transport);
  if (transport == TRANSPORT_TLS) {
    // The name is set before the proxy is added to the stack, so it is in place when the proxy can
    // be used.
    if (SAL::SmartPtr<SIPTransport> tls = stack->getTlsTransport()) tls->setProxyFqdn(proxy, tlsServerName);
    SAL::MutexLock lock(m_discoveryLock);
    const SAL::Host endpoint = proxyEndpoint(proxy);
    // Remembers that discovery supplied a certificate name, so nameTlsProxy() will not replace it.
    // The list is guarded by m_discoveryLock and holds each endpoint once.
    if (!tlsServerName.isEmpty() && m_tlsNamedProxies.find(endpoint) < 0) m_tlsNamedProxies.add(endpoint);
  }
  stack->addProxy(proxy, transport);
}

void SIPClientImpl::releaseDomainDiscovery() {
  SAL::SmartPtr<DomainDiscoveryImpl> discovery;
  {
    SAL::MutexLock lock(m_discoveryLock);
    // The swap makes this thread the only owner, so a second caller finds nothing to release. The
    // object is stopped after the lock is let go, and the handler is removed first so that
    // stopping does not call back into the client.
    discovery.swap(m_domainDiscovery);
  }
  if (discovery) {
    discovery->removeHandler(this);
    discovery->stop();
  }
}

// The meeting point for a finished discovery and for a proxy known from the start. It either sends
// the REGISTER, gives way to another discovery, or ends the attempt.
void SIPClientImpl::onProxyResolved() {
  releaseDomainDiscovery();

  const int32_t technology = m_mobileTech ? m_mobileTech->getTechnology() : 0;
  const bool roaming = m_mobileTech ? m_mobileTech->isRoaming() : false;
  SAL_LOG_INFO(getClientLog, "Last DNS: Tech %d, Current tech %d", m_lastTechnology, technology);
  // The access technology may have changed while discovery ran. If handling that arms a new
  // discovery, the present result is dropped and the new one is awaited.
  onMobileTechnologyChanged(technology, roaming);
  if (isTimerArmed("DOMAIN_DISCOVERY")) {
    SAL_LOG_WARN(getClientLog, "onMobileTechnologyChanged triggered another domain discovery; wait for result");
    return;
  }

  SAL::SmartPtr<SIPStack> stack = m_stack;
  if (!stack || !isUsableProxy(stack->getCurrentProxy())) {
    if (getState() == CLIENT_RECONNECTING) {
      SAL_LOG_WARN(getClientLog,
                   "CSCF discovery did not result in a valid default proxy while in reconnecting state; treating as "
                   "timeout");
      // An empty message makes onRegistrationFailed() see status -1, so a reconnecting client gets
      // another retry from its plan rather than a sign-out.
      MessagePtr empty;
      onRegistrationFailed(empty);
      return;
    }
    SAL_LOG_WARN(getClientLog, "CSCF discovery did not result in a valid default proxy - signing out");
    recordSignInFailure(REASON_DNS_FAILURE, nullptr);
    SAL_LOG_WARN(getClientLog, "Signing out (%d)", int(SIGN_OUT_NO_PROXY));
    SignOut();
    return;
  }
  if (!stack->getSipTransport(stack->getTransport())) {
    SAL_LOG_WARN(getClientLog, "Transport was not initialized");
    recordSignInFailure(REASON_STACK_INITIALIZE_FAILED, nullptr);
    SAL_LOG_WARN(getClientLog, "Signing out (%d)", int(SIGN_OUT_NO_TRANSPORT));
    SignOut();
    return;
  }
  // The state chosen here steers sendRegisterRequest(): Removing bindings leads to
  // UnregisterAll(), Registering to Register(). Without the unbind option a client that is
  // registered or reconnecting keeps its state.
  if (m_unbindBeforeRegister)
    setState(CLIENT_REGISTERING_REMOVING_BINDINGS);
  else if (getState() < CLIENT_REGISTERED)
    setState(CLIENT_REGISTERING);
  sendRegisterRequest();
}

void SIPClientImpl::onResolveFailure(int code) {
  // A proxy from an earlier discovery or from configuration is still good enough, so the failure
  // is ignored.
  if (m_stack && isUsableProxy(m_stack->getCurrentProxy())) {
    SAL_LOG_INFO(getClientLog, "Resolve failed but we already have a valid address - calling onProxyResolved()");
    onProxyResolved();
    return;
  }
  SAL_LOG_WARN(getClientLog, "reason %d", code);
  const int32_t state = getState();
  if (state >= CLIENT_REGISTERED) {
    // Discovery is let go before the failure is handled, since the retry plan may ask for a new
    // one.
    releaseDomainDiscovery();
    SAL_LOG_WARN(getClientLog,
                 "CSCF discovery did not result in a valid default proxy while in registered or reconnecting state "
                 "(%d); treating as timeout",
                 code);
    MessagePtr empty;
    onRegistrationFailed(empty);
    return;
  }
  if (code == DomainDiscoveryImpl::FAILURE_NO_RECORDS) {
    releaseDomainDiscovery();
    return;
  }
  int32_t reason = REASON_DNS_FAILURE;
  // The code tells which kind of lookup failed, A, SRV or NAPTR; any other code keeps the general
  // DNS reason.
  switch (code) {
    case -9:
    case -6:
      reason = REASON_DNS_FAILURE_A;
      break;
    case -8:
    case -5:
      reason = REASON_DNS_FAILURE_SRV;
      break;
    case -7:
    case -2:
      reason = REASON_DNS_FAILURE_NAPTR;
      break;
    default:
      break;
  }
  recordSignInFailure(reason, nullptr);
  SAL_LOG_WARN(getClientLog, "Signing out (%d)", int(SIGN_OUT_DNS_FAILURE));
  SignOut();
}

// Only informs the handler. Discovery is not stopped and the state stays as it is, so a late
// answer can still lead to a REGISTER.
void SIPClientImpl::onResolveTimedOut() {
  SAL::logTimed(getClientLog, SAL::LOG_WARN, "%s()", "SIP::SIPClientImpl::onResolveTimedOut");
  m_waitReason = 6;
  if (SAL::SmartPtr<ClientHandler> handler = clientHandler())
    handler->onSignInTimingOut(getState(), ACTIVITY_DNS_DISCOVERY);
}

// ---------------------------------------------------------------- REGISTER

aString SIPClientImpl::tlsNameForProxy(const Uri& proxy) {
  // A setting names the P-CSCF's certificate outright.
  const aString configured = ConfigurationStore::getString("Client.PcscfTlsName", "");
  // The sources are tried in order and the first that gives a name wins: this setting, the
  // override, the provisioned name, and last the proxy's own host.
  if (!configured.isEmpty()) return configured;
  // An overriding P-CSCF given by name.
  const aString overridden = hostPart(ConfigurationStore::getString("Client.OverrideOmaPcscfAddress", ""));
  // An override given as an address does not name a certificate, so the search goes on.
  if (isHostName(overridden)) return overridden;
  // The provisioned P-CSCF name.
  if (SAL::SmartPtr<Provisioning> provisioning = m_provisioning) {
    ImsMo imsMo;
    // Only an entry of the FQDN kind counts; other kinds, a failed read and an empty name fall
    // through to the address.
    if (provisioning->getImsMo(imsMo) == 0 && imsMo.kind == ImsMo::kFqdn && !imsMo.name.isEmpty())
      return hostPart(imsMo.name);
  }
  // An address only: the certificate must name that address.
  aString host = proxy.getHost();
  // The URI form of an IPv6 address has brackets and the bare address has not: "[a::1]", 6
  // characters, becomes the 4 characters "a::1".
  if (host.startsWith("[") && host.endsWith("]")) host = host.mid(1, host.getLength() - 2);
  return host;
}

void SIPClientImpl::nameTlsProxy(SIPTransport* transport, const Uri& proxy) {
  const SAL::Host endpoint = proxyEndpoint(proxy);
  {
    SAL::MutexLock lock(m_discoveryLock);
    // Endpoints are compared with their port filled in by proxyEndpoint(), exactly as
    // onProxyFound() stored them; otherwise a URI without a port would not be found.
    if (m_tlsNamedProxies.find(endpoint) >= 0) return;  // discovery named it
  }
  const aString name = tlsNameForProxy(proxy);
  SAL_LOG_INFO(getClientLog, "TLS proxy %s is checked against the name %s", endpoint.toString().c_str(), name.c_str());
  transport->setProxyFqdn(proxy, name);
}

// Sends a REGISTER or, when there is no connection yet, starts one and leaves the sending to a
// later call. The client state decides what kind of request goes out, so callers must set it
// first.
void SIPClientImpl::sendRegisterRequest() {
  SAL::SmartPtr<SIPStack> stack = m_stack;
  if (!stack) {
    SAL_LOG_ERROR(getClientLog, "null stack");
    return;
  }
  const int kind = stack->getTransport();
  SAL::SmartPtr<SIPTransport> transport = stack->getSipTransport(kind);
  const Uri proxy = stack->getCurrentProxy();
  if (!transport) {
    SAL_LOG_ERROR(getClientLog, "null transport");
    return;
  }

  if (SAL::SmartPtr<ClientHandler> handler = clientHandler()) {
    const int32_t access = handler->ensureNetworkAccess(aString(), 0);
    SAL_LOG_INFO(getClientLog, "ensureNetworkAccess()=%d", access);
  } else {
    SAL_LOG_WARN(getClientLog, "No ClientHandler defined");
  }

  if (!transport->isConnected()) {
    SAL_LOG_INFO(getClientLog, "Connecting to the proxy");
    // The expected name has to be known before the TLS connection is opened.
    if (kind == TRANSPORT_TLS) nameTlsProxy(transport.get(), proxy);
    // Set ahead of connectToProxy() for the same reason as the timer below: the connection may be
    // up before that call returns.
    m_registerWhenConnected = true;
    // Armed before connecting: a transport that connects at once may send
    // REGISTER and see its answer before this call returns.
    const int32_t timeout = ConfigurationStore::getInt("Client.ReconnectTimeout", 60000);
    // An earlier attempt's timeout must not cut this one short. The default of 60000 ms gives the
    // connection one minute.
    if (m_timerManager) m_timerManager->cancel(m_reconnectTimeoutTimer);
    SAL_LOG_INFO(getClientLog, "Set %s timer for %d ms", m_reconnectTimeoutTimer.getName().c_str(), timeout);
    armTimer(m_reconnectTimeoutTimer, uint32_t(timeout), 0);
    transport->connectToProxy(proxyEndpoint(proxy));
    return;
  }

  SAL_LOG_INFO(getClientLog, "Sending register request");
  SAL::SmartPtr<Registration> registration = getRegistration();
  if (!registration) {
    SAL_LOG_WARN(getClientLog, "Registration object has already been released");
    return;
  }

  // The setting is written on every REGISTER, on or off, so a value left by an earlier request
  // does not carry over. It has to be in place before Register() is called.
  const bool srtpOnRegister = ConfigurationStore::getInt("Stack.AddSrtpHeaders.Register", 0) != 0 ||
                              ConfigurationStore::getInt("Stack.AddSrtpHeaders.All", 0) != 0;
  if (useSecureRtp() && srtpOnRegister) {
    SAL_LOG_INFO(getClientLog, "Enabling Stack.AddSrtpHeaders");
    ConfigurationStore::setInt("Stack.AddSrtpHeaders", 1);
  } else {
    SAL_LOG_INFO(getClientLog, "Disable Stack.AddSrtpHeaders");
    ConfigurationStore::setInt("Stack.AddSrtpHeaders", 0);
  }

  // Expires counts seconds, so the default of 600000 is a little under seven days.
  const int expires = ConfigurationStore::getInt("Register.Expires", 600000);
  SAL::SmartPtr<SIPStackIdentity> identity = m_identity;
  // Before the first success the feature tags are refreshed from the service scheme. Once
  // registered, the tags already set are used again and the state is left alone.
  if (getState() < CLIENT_REGISTERED) {
    if (m_serviceScheme) {
      aString tags;
      m_serviceScheme->getRegisterFeatureTags(tags);
      registration->setFeatureTags(tags.c_str());
    }
    // Both conditions are needed: after the removal is answered the state is Registering, and the
    // own binding is registered although the option is still on.
    if (m_unbindBeforeRegister && getState() == CLIENT_REGISTERING_REMOVING_BINDINGS) {
      registration->UnregisterAll(identity, this);
    } else {
      setState(CLIENT_REGISTERING);
      registration->Register(identity, this, false, expires);
    }
  } else {
    registration->Register(identity, this, false, expires);
  }
  SAL_LOG_INFO(getClientLog, "Done");
}

// Arms the single re-register timer. The action may be replaced on the way by one that can be
// carried out, and what is finally armed is remembered in m_reRegisterAction.
void SIPClientImpl::retryRegistration(int32_t delaySeconds, int32_t action) {
  const int32_t state = getState();
  const bool allowed = state == CLIENT_REGISTERING || state == CLIENT_REGISTERED || state == CLIENT_RECONNECTING ||
                       // Re-provisioning also waits for this retry: without it a credentials failure
                       // while registered would leave the client in Re-provisioning for good.
                       ((state == CLIENT_REGISTERING_VERIFYING || state == CLIENT_REPROVISIONING) &&
                        action == RETRY_PROVISIONING);
  if (!allowed) {
    SAL_LOG_INFO(getClientLog, "Wrong client state '%d'", state);
    return;
  }
  // The same action is already waiting, so its timer keeps running and the new delay is dropped.
  if (isTimerArmed("REREGISTER") && m_reRegisterAction == action) {
    SAL_LOG_INFO(getClientLog, "Re-register timer already set");
    return;
  }
  // Before the first success the address check, finding no change, does
  // nothing: a REGISTER retry it replaced would never be sent. The retry
  // sends REGISTER from whatever address the client has by then.
  if (action == RETRY_REGISTER_IF_ADDRESS_CHANGE && state < CLIENT_REGISTERED && isTimerArmed("REREGISTER")) {
    SAL_LOG_INFO(getClientLog, "Keeping the pending retry action=%s", retryActionToString(m_reRegisterAction));
    return;
  }
  // Zero and negative delays become one second, so a retry never runs inside the call that asked
  // for it.
  if (delaySeconds < 1) delaySeconds = 1;

  const bool naptr = !ConfigurationStore::getString("DNS.NAPTR", "").isEmpty();
  const bool usableProxy = m_stack && isUsableProxy(m_stack->getCurrentProxy());
  bool checkInterval = false;
  // An action that lacks its means falls back to a plain REGISTER: discovery needs a NAPTR domain,
  // re-provisioning needs a provisioning object.
  if (action == RETRY_DNS_DISCOVERY && !naptr) action = RETRY_REGISTER;
  if (action == RETRY_PROVISIONING && !m_provisioning) action = RETRY_REGISTER;
  if (action == RETRY_REGISTER && !usableProxy && ConfigurationStore::getInt("Client.PcscfDiscoveryOnFailure", 0) != 0) {
    SAL_LOG_INFO(getClientLog, "No default proxy - changing action to RETRY_DNS_DISCOVERY");
    action = RETRY_DNS_DISCOVERY;
    checkInterval = true;
  } else if (action == RETRY_DNS_DISCOVERY && naptr) {
    checkInterval = true;
  }
  if (checkInterval) {
    // Seconds between discovery starts: an hour while a usable proxy exists, 15 seconds without
    // one. If the last one began 5 seconds ago and there is no proxy, a delay of 5 gives 10, which
    // is too soon, and REGISTER is sent instead; a delay of 10 gives 15 and discovery is kept.
    const int64_t minimum = usableProxy ? 3600 : 15;
    const int64_t now = m_timerManager ? m_timerManager->now() : SAL::Time::currentTimeMs();
    const int64_t sinceStart = (now - m_discoveryStartMs) / 1000;
    if (sinceStart + delaySeconds < minimum) {
      SAL_LOG_INFO(getClientLog, "Need at least %d seconds between DNS discovery attempts. Trying to re-register instead",
                   int(minimum));
      action = RETRY_REGISTER;
    }
  }

  SAL_LOG_INFO(getClientLog, "Scheduling retry action=%s in %d seconds", retryActionToString(action), delaySeconds);
  // A pending retry with another action is replaced, so the latest request wins. The remembered
  // action must match the armed one, because the check for an equal retry above relies on it.
  if (m_timerManager) m_timerManager->cancel(m_reRegisterTimer);
  m_reRegisterAction = action;
  // A delay from a server's Retry-After may not fit the timer in
  // milliseconds: it waits as long as the timer can.
  armTimer(m_reRegisterTimer, SAL::timerMilliseconds(delaySeconds), action);
}

// ---------------------------------------------------------------- sign-out

// Tells the handler of the recorded sign-in failure, once.
void SIPClientImpl::reportPendingSignInFailure() {
  SAL::SmartPtr<ClientHandler> handler = clientHandler();
  if (!m_signInFailurePending || !handler) return;
  // Cleared before the call, so a handler that signs out or in again from inside it does not get
  // the same failure twice. Without a handler the flag stays set.
  m_signInFailurePending = false;
  handler->onSignInFailed(CLIENT_UNREGISTERED, m_signInFailureReason, m_signInFailureResponse);
}

// Ends whatever the client is doing, chosen by its state. Discovery and pending retries are
// stopped first in every case, as either could start a new REGISTER after the sign-out.
void SIPClientImpl::SignOut() {
  {
    SAL::MutexLock lock(m_discoveryLock);
    if (m_domainDiscovery && m_domainDiscovery->isInProgress()) {
      SAL::SmartPtr<DomainDiscoveryImpl> discovery;
      // Taken out of the member with the handler removed before stop(), so no discovery result
      // reaches the client any more.
      discovery.swap(m_domainDiscovery);
      discovery->removeHandler(this);
      discovery->stop();
    }
  }
  if (m_timerManager) {
    m_timerManager->cancel(m_reRegisterTimer);
    // A discovery put off (after a technology change) would locate the
    // network and register the signed-out client when its time came.
    m_timerManager->cancel(m_domainDiscoveryTimer);
  }

  const int32_t state = getState();
  switch (state) {
    case CLIENT_REGISTERING_VERIFYING:
    case CLIENT_REGISTERING_LOCATING_NETWORK:
    case CLIENT_REGISTERING_LOCATING_PCSCF:
    case CLIENT_REGISTERING_REMOVING_BINDINGS: {
      if (state == CLIENT_REGISTERING_VERIFYING)
        if (SAL::SmartPtr<Provisioning> provisioning = m_provisioning) provisioning->cancelRequest();
      // The failure is reported as Unregistered, so the state has to change first.
      setState(CLIENT_UNREGISTERED);
      reportPendingSignInFailure();
      break;
    }
    case CLIENT_REGISTERING:
      setState(CLIENT_UNREGISTERED);
      // A REGISTER may be under way here, so the registration is reset and its connections are
      // closed.
      if (SAL::SmartPtr<Registration> registration = getRegistration()) registration->reset();
      disconnectTcpSockets();
      // Nothing is de-registered from here, so a failure that led here (a
      // proxy certificate that does not match) is reported now or never.
      reportPendingSignInFailure();
      break;
    case CLIENT_UNREGISTERED: {
      SAL_LOG_WARN(getClientLog, "Already unregistered");
      // A sign-in that gave up before leaving Unregistered (no proxy and no
      // domain, transports that cannot be bound) is reported here, once, and
      // lets go of the single-instance mutex it claimed.
      m_singleInstance.release();
      reportPendingSignInFailure();
      break;
    }
    case CLIENT_REGISTERED:
      SAL_LOG_DEBUG(getClientLog, "Waiting 100 ms for enablers to clean up");
      // First pass of a normal sign-out. The timer is armed before the state changes: if an
      // enabler asks for more time during setState(), its 5000 ms must not be overwritten by these
      // 100 ms.
      armTimer(m_unregisteringEnablersTimer, 100, 0);
      setState(CLIENT_UNREGISTERING_WAIT_ENABLERS);
      break;
    case CLIENT_UNREGISTERING_WAIT_ENABLERS:
      // Second pass, reached through signOutDone() or another SignOut(). Enablers that are still
      // listed are no longer waited for.
      if (m_timerManager) m_timerManager->cancel(m_unregisteringEnablersTimer);
      m_pendingEnablers.removeAll();
      if (SAL::SmartPtr<Registration> registration = getRegistration()) {
        SAL_LOG_INFO(getClientLog, "Sending REGISTER with expires=0");
        // Set before the request goes out, so that its answer is taken as the end of the
        // de-registration; while waiting for enablers, a success with expires above 0 is ignored.
        setState(CLIENT_UNREGISTERING);
        registration->Unregister(m_identity);
      } else {
        SAL_LOG_INFO(getClientLog, "No registration");
        setState(CLIENT_UNREGISTERED);
      }
      break;
    case CLIENT_REGISTERING_DETECTING:
      setState(CLIENT_UNREGISTERED);
      break;
    case CLIENT_RECONNECTING:
    case CLIENT_REPROVISIONING:
      SAL_LOG_INFO(getClientLog, "Can't deregister from reconnecting state, setting state to unregistered automatically");
      setState(CLIENT_UNREGISTERED);
      break;
    // Unregistering, for one, lands here: its de-registration is already on the way, so a repeated
    // call sends no second one.
    default:
      break;
  }
}

// Lets an enabler hold back the de-registration. A null name is kept as an empty one.
void SIPClientImpl::signOutNeedMoreTime(const char* enabler) {
  const aString name(enabler ? enabler : "");
  const int before = m_pendingEnablers.size();
  const int at = m_pendingEnablers.find(name);
  // Removed and added again, so a name is listed once however often it asks, and one signOutDone()
  // clears it.
  if (at >= 0) m_pendingEnablers.removeAt(at);
  m_pendingEnablers.add(name);
  if (!m_timerManager) {
    SAL_LOG_WARN(getClientLog, "No timer manager");
    return;
  }
  // Only the first enabler starts the clock. If one asks at 0 ms and another at 3000 ms, the wait
  // still ends at 5000 ms, so enablers cannot prolong the sign-out by turns.
  if (before == 0) {
    SAL_LOG_INFO(getClientLog, "Waiting up to 5000 ms for enabler %s", name.c_str());
    armTimer(m_unregisteringEnablersTimer, 5000, 0);
  }
}

void SIPClientImpl::signOutDone(const char* enabler) {
  const aString name(enabler ? enabler : "");
  SAL_LOG_INFO(getClientLog, "enabler %s", name.c_str());
  const int at = m_pendingEnablers.find(name);
  if (at >= 0) m_pendingEnablers.removeAt(at);
  // The last enabler to finish ends the wait early. A name that is not listed changes nothing
  // while others are pending, but with an empty list it goes on to SignOut() too.
  if (m_pendingEnablers.size() != 0) return;
  // Cancelled before SignOut(), so the timeout does not run the same step a second time.
  if (m_timerManager) m_timerManager->cancel(m_unregisteringEnablersTimer);
  SAL_LOG_INFO(getClientLog, "All done!");
  SAL_LOG_WARN(getClientLog, "Signing out (%d)", int(SIGN_OUT_ENABLERS_DONE));
  SignOut();
}

// ---------------------------------------------------------------- packet trace

SAL::SmartPtr<SAL::PcapFile> SIPClientImpl::setClientPcapTrace(const char* path) {
  // An open trace is stopped before it is replaced, since its only handle in the client is about
  // to be overwritten.
  if (m_packetTrace && m_packetTrace->isOpen()) {
    SAL_LOG_INFO(getClientLog, "Already open; closing");
    SAL::PcapFile::stopGlobalPcapTrace(m_packetTrace.get());
  }
  SAL::SmartPtr<SAL::PcapFile> trace;
  SAL::PcapFile::create(trace, path, 0xFFFFFFFFu);
  m_packetTrace = trace;
  // The client and the stack are given the same trace, so the two must be changed together, as
  // stopClientPcapTrace() does too.
  if (SIPStackImpl* stack = dynamic_cast<SIPStackImpl*>(m_stack.get())) stack->setPacketTrace(trace.get());
  return trace;
}

void SIPClientImpl::stopClientPcapTrace() {
  SAL::SmartPtr<SAL::PcapFile> trace;
  // Emptying the member first means getClientPcapTrace() returns null from here on. The stack lets
  // go of the trace before it is stopped, and the local reference keeps it alive until then.
  trace.swap(m_packetTrace);
  if (SIPStackImpl* stack = dynamic_cast<SIPStackImpl*>(m_stack.get())) stack->setPacketTrace(nullptr);
  if (trace) SAL::PcapFile::stopGlobalPcapTrace(trace.get());
}

SAL::SmartPtr<SAL::PcapFile> SIPClientImpl::getClientPcapTrace() {
  // A trace that has been closed is reported as none, even though the member may still point to
  // it.
  if (m_packetTrace && m_packetTrace->isOpen()) return m_packetTrace;
  return nullptr;
}

// Does not touch m_packetTrace, so getClientPcapTrace() does not return a trace started this way.
void SIPClientImpl::startGlobalPcapTrace(const char* path) { SAL::PcapFile::startGlobalPcapTrace(path); }

void SIPClientImpl::stopGlobalPcapTrace() { SAL::PcapFile::stopGlobalPcapTrace(nullptr); }

}  // namespace SIP
