/*
 * Runs the life of a SIP client: it builds the stack and the managers around it, keeps the
 * registration state, reconnects and re-registers by timer, and turns phone numbers into URIs.
 * create() assembles the client and quit() takes it apart; the destructor only logs, so quit() has
 * to come before the last reference goes. The state moves through setState(), which applies the
 * effects of entering or leaving a state before it tells the handler and the listeners. Delayed
 * work is armed with armTimer() and comes back in onTimer(), which picks the action by timer name.
 * Members that may be swapped during use, such as the presence manager, are copied under their
 * lock and used through the copy.
 */
#include "Enablers/Client/impl/SIPClientImpl.h"

#include <cstring>

#include "Enablers/Client/impl/ClientProvisioningImpl.h"
#include "Enablers/Client/impl/OperatorTable.h"
#include "Enablers/Client/impl/RcseAutoconfig.h"
#include "Enablers/PhoneNumbers/PhoneNumberUtil.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Device.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SipKeepAlive.h"
#include "SIP/UA/Publisher.h"
#include "SIP/Types/ProxyProvider.h"

#ifndef RCSE_VERSION_TEXT
#define RCSE_VERSION_TEXT "unknown"
#endif

SAL_LOG_CHANNEL(getClientLog, "sip.ua.client")

using SAL::ConfigurationStore;

namespace SIP {

namespace {

const char* const kOnTimer = "SIP::SIPClientImpl::onTimer";

// Pairs a client state with its log text. The state is stored beside the text instead of being
// used as an index, so the table doesn't depend on the numeric values or on their order.
struct StateText {
  int32_t state;
  const char* text;
};
const StateText kStateTexts[] = {
    {CLIENT_UNREGISTERED, "Unregistered"},
    {CLIENT_UNREGISTERING_WAIT_ENABLERS, "Unregistering - Waiting for enablers"},
    {CLIENT_UNREGISTERING, "Unregistering"},
    {CLIENT_REGISTERING, "Registering"},
    {CLIENT_REGISTERING_VERIFYING, "Registering - Verifying Provisioned Configuration"},
    {CLIENT_REGISTERING_DETECTING, "Registering - Detecting Network Configuration"},
    {CLIENT_REGISTERING_LOCATING_NETWORK, "Registering - Locating Network"},
    {CLIENT_REGISTERING_LOCATING_PCSCF, "Registering - Locating P-CSCF"},
    {CLIENT_REGISTERING_REMOVING_BINDINGS, "Registering - Removing other Bindings"},
    {CLIENT_REGISTERED, "Registered"},
    {CLIENT_RECONNECTING, "Reconnecting"},
    {CLIENT_REPROVISIONING, "Re-provisioning"},
};

// The timer line "%s(%s)": the function and the timer name, without the
// usual ": " of a log statement.
void logTimer(const aString& name) {
  if (SAL::Logger* logger = getClientLog(SAL::LOG_INFO)) logger->log(SAL::LOG_INFO, "%s(%s)", kOnTimer, name.c_str());
}

}  // namespace

// The presence library's factory, when installed (set before clients sign in).
static std::atomic<SIPClientImpl::PresenceManagerFactory> g_presenceFactory{nullptr};

// Searches the table from the top and returns a string literal, so the caller never frees it. A
// state added without a table row is logged as "Unknown".
const char* SIPClientImpl::stateToString(int32_t state) {
  for (const StateText& entry : kStateTexts)
    if (entry.state == state) return entry.text;
  return "Unknown";
}

// ---------------------------------------------------------------- life

SIPClientImpl::SIPClientImpl(SAL::SmartPtr<SIPClient>& out, const char* imsi, SAL::TimerManager* timerManager)
    : m_imsi(imsi ? imsi : "") {
  out = this;  // the caller holds the client before any manager exists
  SAL_LOG_INFO(getClientLog, "SDK revision is %s compiled at %s %s", RCSE_VERSION_TEXT, __DATE__, __TIME__);

  // A non-empty value under the old key is copied over the OverrideOma key on every construction,
  // so it replaces whatever was stored there. This runs before the configuration object is created
  // below.
  const aString ftThumb = ConfigurationStore::getString("RCS.FT.Thumbs.RFC5547", "");
  if (!ftThumb.isEmpty()) {
    SAL_LOG_WARN(getClientLog, "Found RCS.Ft.Thumbs.RFC5547=%s; mapping to overridaOma setting", ftThumb.c_str());
    ConfigurationStore::setString("OverrideOma[APPLICATION/IM/ftThumb]", ftThumb.c_str());
  }

  SAL::Time::getTimeOfDay(m_creationTime);
  m_unbindBeforeRegister = ConfigurationStore::getInt("Client.UnbindBeforeRegister", 0) != 0;

  SAL_LOG_DEBUG(getClientLog, "Creating stack");
  m_stack = SIPStackImpl::create(timerManager);
  // The timer manager and the dialog manager both come from the stack. If no stack could be made
  // they stay unset here, which is why the timer methods test m_timerManager and many other
  // methods test m_stack.
  if (m_stack) {
    m_timerManager = m_stack->getTimerManager();
    m_stack->addStackListener(this);
    m_dialogManager = m_stack->getDialogManager();
  }

  SAL_LOG_DEBUG(getClientLog, "Creating mobile technology manager");
  m_mobileTech.attach(new MobileTechSimple);
  m_technologyTracker = m_mobileTech;
  m_mobileTech->addHandler(this, nullptr);

  SAL_LOG_DEBUG(getClientLog, "Creating subscription manager");
  if (m_stack) m_subscriptionManager = SubscriptionManager::create(m_stack.get());

  SAL_LOG_DEBUG(getClientLog, "Creating options manager");
  m_optionsManager.attach(new RCS::OptionsManagerImpl(m_stack.get()));
  m_optionsManager->setClient(this);

  m_configuration = ClientConfigurationObject::create();

  SAL_LOG_DEBUG(getClientLog, "Creating RCS-e capability manager");
  m_capabilities = RCS::RcseCapabilities::create(this, m_optionsManager.get());  // through the factory the RCS library installs

  SAL_LOG_DEBUG(getClientLog, "Creating provisioning manager");
  RCS::RcseAutoconfig::installFactory();
  m_provisioning = ClientProvisioningImpl::createInstance();
  if (m_provisioning) {
    // The provisioning object is only known by its general interface, so the cast finds out
    // whether it can take a listener. One that can't is still kept and used, but reports nothing
    // to this client. quit() repeats the same cast to undo this.
    if (auto* holder = dynamic_cast<SAL::HandlerHolder<ProvisioningListener>*>(m_provisioning.get()))
      holder->setHandler(this);
  }

  SAL_LOG_DEBUG(getClientLog, "Creating IP address monitor");  // none: address changes come as events

  SAL_LOG_DEBUG(getClientLog, "Registering for media session events");
  MediaSessionTrackerImpl::getInstance()->addListener(this);

  SAL_LOG_DEBUG(getClientLog, "Creating registration manager");
  if (m_stack) m_registration = Registration::create(m_stack.get());

  SAL_LOG_DEBUG(getClientLog, "Creating http transport");
  m_httpTransport.attach(new HTTPTransport(nullptr, m_timerManager.get()));

  SAL_LOG_DEBUG(getClientLog, "Creating XDMS Subscriber");
  m_xdmsSubscriber = XdmsResourceSubscriber::create(this);

  SAL_LOG_DEBUG(getClientLog, "Creating XCAP Client");
  // Built on the HTTP transport created just above, so the two can't change places; quit() stops
  // them in the reverse order.
  m_xcapClient.attach(new XCAPAuthenticatingClient(m_httpTransport.get()));

  const aString schemeName = ConfigurationStore::getString("ServiceScheme", "undefined");
  SAL_LOG_DEBUG(getClientLog, "Creating Service Scheme (%s)", schemeName.c_str());
  m_serviceScheme.attach(new ServiceSchemeImpl(schemeName.c_str(), m_optionsManager));

  // Has to come before the retry plan is set up below, which takes its authentication failure
  // delay from these settings.
  ClientConfigurationObject::loadOperatorSpecific(m_operatorSettings, schemeName.c_str());

  // The scheme is told the current technology before the client becomes its handler, so nothing
  // this first call raises can reach the half-built client that way. It then joins the tracker's
  // handlers ahead of refresh(), and so can hear of what the refresh finds.
  m_serviceScheme->onMobileTechnologyChanged(m_mobileTech->getTechnology(), m_mobileTech->isRoaming());
  m_serviceScheme->setHandler(this);
  m_mobileTech->addHandler(m_serviceScheme.get(), nullptr);
  m_mobileTech->refresh();
  // Read after the refresh, so later comparisons start from the refreshed technology and not from
  // the tracker's initial one.
  m_lastTechnology = m_mobileTech->getTechnology();

  ProxyProvider::getInstance();

  SAL_LOG_DEBUG(getClientLog, "Creating RegRetryPlan");
  m_retryPlan = RegRetryPlan::create();
  if (m_retryPlan) m_retryPlan->init(m_stack.get(), m_configuration.get(), m_operatorSettings.authFailureDelay);

  SAL_LOG_DEBUG(getClientLog, "Creating GBA");
  (new GbaModuleImpl(m_gbaModule, this))->release();  // the module stores itself in m_gbaModule

  // Kept last: provisioning may call back into the client, and by now each manager it could need
  // has been created.
  initProvisioning(m_imsi.c_str());
}

// Undoes none of the registrations made in the constructor. Handlers, listeners and timers are
// taken back in quit().
SIPClientImpl::~SIPClientImpl() { SAL_LOG_INFO(getClientLog, "~SIPClientImpl()"); }

// The constructor stores the client in `out`, which takes a reference of its own. release() then
// drops the one that came with new, leaving the caller's pointer as the holder.
SAL::SmartPtr<SIPClient> SIPClientImpl::create(const char* imsi, SAL::TimerManager* timerManager) {
  SAL::SmartPtr<SIPClient> out;
  SIPClientImpl* client = new SIPClientImpl(out, imsi, timerManager);
  client->release();  // `out` holds the client now
  return out;
}

// Works in a fixed order: first the gates are closed so that no new timer or transport set-up
// begins, then the services that use the stack are stopped, then the stack itself, and only then
// are the members cleared. Stopping the stack earlier would pull it from under services that are
// still shutting down.
void SIPClientImpl::quit() {
  SAL_LOG_INFO(getClientLog, "quit()");
  m_quitStarted.store(true);
  {
    // Waits for a timer being armed; none is armed after, so removing the
    // client's timers below leaves none.
    SAL::MutexLock lock(m_timerArmLock);
    m_timersClosed = true;
  }
  {
    // Waits for a transport set-up already under way; none starts after.
    SAL::MutexLock lock(m_transportInitLock);
    m_bQuit = true;
  }
  // A connection that completes after this starts no REGISTER.
  m_registerWhenConnected.store(false);
  // The listeners go before anything is stopped, so a state change during the teardown can reach
  // only the primary handler, which is removed at the very end.
  m_listeners.removeAll();
  detachRegInfo();

  // Local references: nothing is destroyed while the others are stopped.
  SAL::SmartPtr<SIPStack> stack = m_stack;
  SAL::SmartPtr<SAL::TimerManager> timers = m_timerManager;
  SAL::SmartPtr<Registration> registration = getRegistration();
  SAL::SmartPtr<HTTPTransport> httpTransport = m_httpTransport;
  SAL::SmartPtr<XCAPClient> xcapClient = m_xcapClient;
  SAL::SmartPtr<SubscriptionManager> subscriptionManager = m_subscriptionManager;
  SAL::SmartPtr<XdmsResourceSubscriber> xdms = m_xdmsSubscriber;
  SAL::SmartPtr<GbaModuleImpl> gba = m_gbaModule;
  SAL::SmartPtr<RegRetryPlan> retryPlan = m_retryPlan;
  SAL::SmartPtr<RCS::OptionsManagerImpl> optionsManager = this->optionsManager();
  SAL::SmartPtr<RCS::RcseCapabilities> capabilities = getCapabilities();
  SAL::SmartPtr<Provisioning> provisioning = m_provisioning;
  SAL::SmartPtr<ServiceSchemeImpl> scheme = m_serviceScheme;
  SAL::SmartPtr<MobileTechSimple> tracker = m_mobileTech;
  SAL::SmartPtr<DomainDiscoveryImpl> discovery;
  {
    SAL::MutexLock lock(m_discoveryLock);
    discovery = m_domainDiscovery;
  }

  // The presence manager lets go of the client's services first.
  PresenceManagerPtr presence;
  {
    SAL::MutexLock lock(m_presenceLock);
    // The manager is taken out under the lock but told to quit outside it. Code that asks for the
    // presence manager meanwhile gets null at once instead of waiting on the lock.
    presence.swap(m_presenceManager);
  }
  if (presence) presence->quit();
  presence.clear();

  cancelTimers();
  // Catches what the token list in cancelTimers() doesn't name: any timer still set with this
  // client as its target. It is complete only because arming was closed off at the top.
  if (timers) timers->removeAll(this);
  MediaSessionTrackerImpl::getInstance()->removeListener(this);
  MediaSessionTrackerImpl::releaseInstance();

  if (retryPlan) retryPlan->deinit();
  if (gba) gba->shutdown();
  if (xdms) xdms->quit();
  if (xcapClient) xcapClient->quit();
  if (httpTransport) httpTransport->quit();
  if (registration) registration->reset();
  if (discovery) {
    // The client stops being a handler before discovery is stopped, so a result produced while
    // stopping isn't delivered to it. The services below follow the same order: detach first, then
    // quit.
    discovery->removeHandler(this);
    discovery->stop();
  }
  if (subscriptionManager) {
    subscriptionManager->setHandler(nullptr);
    subscriptionManager->quit();
  }
  if (capabilities) {
    capabilities->setClient(nullptr);
    capabilities->quit();
    // Declared before the lock on purpose. Locals are destroyed in reverse order, so the lock is
    // given up first and the reference is dropped after it; a destructor that needs the same lock
    // therefore can't deadlock.
    SAL::SmartPtr<RCS::RcseCapabilities> released;
    SAL::MutexLock lock(m_capabilitiesLock);
    m_capabilities.swap(released);
  }
  if (provisioning) {
    if (auto* holder = dynamic_cast<SAL::HandlerHolder<ProvisioningListener>*>(provisioning.get()))
      holder->removeHandler(this);
    provisioning->quit();
  }
  if (optionsManager) {
    optionsManager->setClient(nullptr);
    optionsManager->quit();
  }
  if (tracker) {
    tracker->removeHandler(this);
    if (scheme) tracker->removeHandler(scheme.get());
  }
  if (scheme) scheme->removeHandler(this);
  // The stack goes last because the managers stopped above were created on it.
  if (stack) {
    stack->setTransportListener(nullptr);
    stack->removeStackListener(this);
    stack->quit();
  }

  m_dialogManager.clear();
  {
    SAL::SmartPtr<Registration> released;  // freed outside the lock
    SAL::MutexLock lock(m_registrationLock);
    m_registration.swap(released);
  }
  m_subscriptionManager.clear();
  {
    SAL::SmartPtr<RCS::OptionsManagerImpl> released;
    SAL::MutexLock lock(m_capabilitiesLock);
    m_optionsManager.swap(released);
  }
  m_retryPlan.clear();
  m_autoconfigForwarder.clear();
  m_extension.clear();
  // A transport event already under way when the stack quit tells nobody.
  if (SAL::SmartPtr<ClientHandler> handler = clientHandler()) m_clientHandler.removeHandler(handler.get());
  SAL_LOG_INFO(getClientLog, "quit() exit");
}

// ---------------------------------------------------------------- states

void SIPClientImpl::setState(int32_t newState) {
  // The exchange sets the new state and fetches the old one in a single step, so two threads
  // changing state can't both see the same predecessor. Everything below works from this pair and
  // not from m_state, which may have moved on.
  const int32_t oldState = m_state.exchange(newState);
  SAL_LOG_INFO(getClientLog, "%d: (%s) => %d: (%s)", oldState, stateToString(oldState), newState,
               stateToString(newState));

  SAL::SmartPtr<SIPStackIdentity> identity = m_identity;
  // While the client waits for its enablers to finish, the binding still stands, so the identity
  // goes on counting as registered. It stops with the next state, when unregistering proper
  // begins.
  if (identity)
    identity->setRegistered(newState == CLIENT_REGISTERED || newState == CLIENT_UNREGISTERING_WAIT_ENABLERS);

  // Only a real entry counts: setting Registered again, as after a refresh, triggers none of this.
  if (newState == CLIENT_REGISTERED && oldState != CLIENT_REGISTERED) {
    if (SAL::SmartPtr<RCS::RcseCapabilities> capabilities = getCapabilities()) capabilities->onRegistered();
    if (m_subscriptionManager) m_subscriptionManager->refreshSubscriptions();
    // Separates a fresh sign-in from a return out of reconnecting or re-provisioning, whose states
    // lie above Registered. Only the fresh sign-in records the address and sets up XCAP.
    // onReRegisterTimer() later compares against the address noted here.
    if (oldState < CLIENT_REGISTERED) {
      if (m_stack) m_registeredAddress = m_stack->getLocalStackAddress();
      if (m_xcapClient) {
        XCAPClient::registerAuids();
        const aString root = m_configuration ? m_configuration->getString("APPLICATION/XDMS/XCAPRootURI", "")
                                             : aString();
        Uri rootUri;
        // An empty root or one that doesn't parse leaves the XCAP client's base URI as it was.
        if (!root.isEmpty() && rootUri.parse(root)) {
          SAL_LOG_INFO(getClientLog, "Using Base XCAPRootURI from OMA config value '%s'", root.c_str());
          m_xcapClient->setBaseURI(rootUri);
        }
      }
    }
  }

  if (oldState == CLIENT_REGISTERED && newState != CLIENT_REGISTERED) {
    if (m_stack)
      if (SipKeepAlive* keepAlive = m_stack->getKeepAlive()) keepAlive->stop();
    // Above Registered (reconnecting, re-provisioning) no subscription retries
    // until the client is registered again.
    if (newState > CLIENT_REGISTERED && m_subscriptionManager) m_subscriptionManager->cancelPendingRetries();
  }

  // Unlike the blocks above, this one doesn't look at the old state, so setting Unregistered twice
  // runs it twice. Its steps have to bear repeating.
  if (newState == CLIENT_UNREGISTERED) {
    // A connection to the proxy still being made (a REGISTER waiting for it)
    // sends nothing once it is made: the client is signed out.
    m_registerWhenConnected.store(false);
    // Signed out: no keep-alives, even when a refresh answered late started
    // them again after the client left Registered.
    if (m_stack)
      if (SipKeepAlive* keepAlive = m_stack->getKeepAlive()) keepAlive->stop();
    m_singleInstance.release();
    SAL::SmartPtr<Registration> registration = getRegistration();
    if (registration && identity) {
      SAL_LOG_INFO(getClientLog, "Deactivating binding for identity %s", identity->getUri().getAddress(true).c_str());
      registration->removeRegistration(identity);
    }
    // Clears the authentication state, so that the next sign-in doesn't carry on with values from
    // the session that just ended.
    if (identity && identity->getAuthenticator()) identity->getAuthenticator()->resetAuthenticatorState(nullptr, "sip");
  }

  // Told after the client's own effects: the primary handler, then the
  // listeners from a snapshot.
  if (SAL::SmartPtr<ClientHandler> handler = clientHandler()) handler->onClientStateChange(oldState, newState);
  m_listeners.notifyAll(&ClientStateListener::onClientStateChange, oldState, newState);
}

// ---------------------------------------------------------------- presence

void SIPClientImpl::setPresenceManagerFactory(PresenceManagerFactory factory) { g_presenceFactory.store(factory); }

SIPClientImpl::PresenceManagerFactory SIPClientImpl::getPresenceManagerFactory() { return g_presenceFactory.load(); }

void SIPClientImpl::setPresenceManager(const PresenceManagerPtr& manager) {
  SAL::MutexLock lock(m_presenceLock);
  m_presenceManager = manager;
}

PresenceManagerPtr SIPClientImpl::getPresenceManager() {
  SAL::MutexLock lock(m_presenceLock);
  return m_presenceManager;
}

// False both without a manager and when the manager says no. The local copy keeps the manager
// alive through the call even if quit() swaps it out meanwhile, and the lock isn't held during it.
bool SIPClientImpl::isPresenceEnabled() {
  PresenceManagerPtr manager = getPresenceManager();
  return manager && manager->isPresenceEnabled();
}

bool SIPClientImpl::isPublishEnabled() {
  PresenceManagerPtr manager = getPresenceManager();
  return manager && manager->isPublishEnabled();
}

SAL::SmartPtr<Publisher> SIPClientImpl::getPublisher() {
  PresenceManagerPtr manager = getPresenceManager();
  return manager ? manager->getPublisher() : SAL::SmartPtr<Publisher>();
}

// Does nothing without an installed factory or when a manager already exists, so repeated calls
// keep the first manager.
void SIPClientImpl::createPresenceManager() {
  const PresenceManagerFactory factory = g_presenceFactory.load();
  if (!factory || getPresenceManager()) return;
  SAL_LOG_DEBUG(getClientLog, "Creating presence manager");
  // The factory returns nothing that is used here; it is expected to hand its manager over through
  // setPresenceManager(). The manager is therefore read back on the next line, and init() is
  // skipped if none arrived.
  factory(this);
  if (PresenceManagerPtr manager = getPresenceManager()) manager->init();
}

// ---------------------------------------------------------------- timers

void SIPClientImpl::armTimer(TimerToken& token, uint32_t delayMs, intptr_t argument) {
  if (!m_timerManager) {
    SAL_LOG_WARN(getClientLog, "No timer manager for %s", token.getName().c_str());
    return;
  }
  // Held until the timer is set. Were it released after the check, quit() could close the gate and
  // clear the timers in between, and this timer would then fire on a client that has quit.
  SAL::MutexLock lock(m_timerArmLock);
  if (m_timersClosed) {
    SAL_LOG_INFO(getClientLog, "The client has quit: %s not armed", token.getName().c_str());
    return;
  }
  // The argument travels inside the pointer value and is cast back in onTimer(). It never points
  // to anything, so there is nothing to free.
  m_timerManager->setTimer(delayMs, this, reinterpret_cast<void*>(argument), token);
}

// A new timer token has to be added in three places: this list, the one in isTimerArmed(), and the
// chain in onTimer().
void SIPClientImpl::cancelTimers() {
  if (!m_timerManager) return;
  for (TimerToken* token : {&m_reconnectTimer, &m_reconnectTimeoutTimer, &m_reRegisterTimer, &m_sessionDisconnectTimer,
                            &m_checkRoutingTimer, &m_unregisteringEnablersTimer, &m_setStateTimer,
                            &m_domainDiscoveryTimer})
    m_timerManager->cancel(*token);
}

// Looks a timer up by name while holding the timer manager's lock, so that none fires or is set
// during the look. A name that matches no token gives false, the same as a timer that isn't armed.
bool SIPClientImpl::isTimerArmed(const char* name) {
  if (!m_timerManager) return false;
  m_timerManager->lock();
  bool armed = false;
  for (TimerToken* token : {&m_reconnectTimer, &m_reconnectTimeoutTimer, &m_reRegisterTimer, &m_sessionDisconnectTimer,
                            &m_checkRoutingTimer, &m_unregisteringEnablersTimer, &m_setStateTimer,
                            &m_domainDiscoveryTimer})
    if (*token == name) armed = token->isArmed();
  m_timerManager->unlock();
  return armed;
}

// Finds the timer by comparing names, not ids, so the tokens need distinct names. A name that
// matches none is logged and otherwise ignored.
void SIPClientImpl::onTimer(uint64_t timerId, void* arg, const aString& timerName) {
  (void)timerId;
  logTimer(timerName);
  const intptr_t argument = reinterpret_cast<intptr_t>(arg);

  if (m_domainDiscoveryTimer == timerName) {
    performPcscfDiscovery(0);
  } else if (m_setStateTimer == timerName) {
    SAL_LOG_INFO(getClientLog, "Delayed state change to %d", int32_t(argument));
    // The target state was packed into the timer argument when it was armed. It is applied without
    // a check against the current state, so a pending change has to be cancelled if it no longer
    // holds.
    setState(int32_t(argument));
  } else if (m_reRegisterTimer == timerName) {
    onReRegisterTimer(int32_t(argument));
  } else if (m_unregisteringEnablersTimer == timerName) {
    // The number tells the sign-outs apart in the log: 1 is this one, after waiting for the
    // enablers, and 2 is the failed validation in onReRegisterTimer().
    SAL_LOG_WARN(getClientLog, "Signing out (%d)", 1);
    SignOut();
  } else if (m_sessionDisconnectTimer == timerName) {
    SAL::SmartPtr<MediaSessionTrackerImpl> tracker = MediaSessionTrackerImpl::getInstance();
    // The argument is a set of bits, and the two tests are independent. For example, 0x30 holds
    // 0x20 and 0x10 and so ends both kinds of session, while 0x08 alone ends only the first.
    if (argument & (0x08 | 0x20)) tracker->disconnectSessions(MEDIA_SESSION_DISCONNECT_KIND_1);
    if (argument & 0x10) tracker->disconnectSessions(MEDIA_SESSION_DISCONNECT_KIND_2);
  } else if (m_checkRoutingTimer == timerName) {
    if (m_mobileTech) {
      m_mobileTech->refresh();
      // Called directly with the refreshed values, so the client looks at them even when the
      // refresh found no change to report.
      onMobileTechnologyChanged(m_mobileTech->getTechnology(), m_mobileTech->isRoaming());
    }
    onConnectionEvent(15, 0);
  } else if (m_reconnectTimeoutTimer == timerName) {
    if (getState() > CLIENT_REGISTERING && reachedProxy()) {
      // The REGISTER went out on the connection it waited for; its answer
      // (or its transaction's time-out) decides, and a registrar's
      // Retry-After is waited for.
      SAL_LOG_INFO(getClientLog, "Connected to the proxy; the REGISTER on it has its own outcome");
    } else if (getState() > CLIENT_REGISTERING) {
      SAL_LOG_INFO(getClientLog, "Triggering registration timeout");
      // An empty message stands for "no answer came", so the time-out takes the same failure path
      // as a rejected REGISTER.
      MessagePtr empty;
      onRegistrationFailed(empty);
    } else {
      SAL_LOG_WARN(getClientLog, "Wrong state %d", getState());
    }
  } else if (m_reconnectTimer == timerName) {
    onReconnectTimer();
  }
}

// Carries out the action packed into the re-register timer. Discovery runs in any state; the
// address check may end the call early; whatever is left depends on the state the client was in
// when the timer fired.
void SIPClientImpl::onReRegisterTimer(int32_t action) {
  SAL_LOG_DEBUG(getClientLog, "action=%s", retryActionToString(action));
  const int32_t state = getState();
  if (action == RETRY_DNS_DISCOVERY) {
    rediscoverProxies(true, 0);
    return;
  }
  if (action == RETRY_REGISTER_IF_ADDRESS_CHANGE && m_stack) {
    // Copied before the stack looks up its address again, because the member is overwritten a few
    // lines below.
    const SAL::Host before = m_registeredAddress;
    m_stack->updateLocalAddress();
    const SAL::Host after = m_stack->getLocalStackAddress();
    m_registeredAddress = after;
    // A reconnecting client registers again even with the same address, since its connection was
    // lost. A registered one with the same address has nothing to renew and returns below.
    if (state == CLIENT_RECONNECTING) {
      SAL_LOG_INFO(getClientLog, "Client reconnecting, changed action to %s", retryActionToString(RETRY_REGISTER));
    } else if (after == before) {
      SAL_LOG_INFO(getClientLog, "IP address: %s => %s - unchanged, no action", before.toString().c_str(),
                   after.toString().c_str());
      return;
    } else {
      SAL_LOG_INFO(getClientLog, "IP address: %s => %s - changed, action changed to %s", before.toString().c_str(),
                   after.toString().c_str(), retryActionToString(RETRY_REGISTER));
    }
  }
  switch (state) {
    case CLIENT_REGISTERING:
    case CLIENT_REGISTERED:
    case CLIENT_RECONNECTING:
      // The flag is false for Registered and for Reconnecting, which lies above it.
      reRegister(state < CLIENT_REGISTERED);
      break;
    case CLIENT_REGISTERING_VERIFYING:
    case CLIENT_REPROVISIONING:
      // Any result other than 0 counts as failure. The reason is recorded before SignOut(), so it
      // is already in place when the sign-out changes the state.
      if (m_provisioning && m_provisioning->validate() != 0) {
        recordSignInFailure(REASON_AUTOCONFIG_FAILED, nullptr);
        SAL_LOG_WARN(getClientLog, "Signing out (%d)", 2);
        SignOut();
      }
      break;
    default:
      SAL_LOG_ERROR(getClientLog, "No implementation for re-register timer in state %s", stateToString(state));
      break;
  }
}

// True only when no REGISTER is still waiting for a connection and the current transport is
// connected. Both are needed: a connected transport alone doesn't show that the REGISTER has gone
// out.
bool SIPClientImpl::reachedProxy() {
  if (!m_stack || m_registerWhenConnected.load()) return false;
  SAL::SmartPtr<SIPTransport> transport = m_stack->getSipTransport(m_stack->getTransport());
  return transport && transport->isConnected();
}

// Tries to bring the current transport back. Kinds 1 and 2 are told to reconnect; kind 0 is
// rebound and, if that gives a usable local address, goes straight to registering. Whenever the
// method gets to its end, the time-out timer is armed and decides if nothing else does.
void SIPClientImpl::onReconnectTimer() {
  if (!m_stack) return;
  const int kind = m_stack->getTransport();
  if (kind == 1 || kind == 2) {
    SAL::SmartPtr<SIPTransport> transport = m_stack->getSipTransport(kind);
    if (transport) {
      const Uri proxy = m_stack->getProxy(kind);
      // Only the proxy's host and port go into the target; a user part or parameters in the proxy
      // URI are left out.
      const SAL::Host endpoint(proxy.getHost().c_str(), proxy.getPort());
      Uri target;
      target.parse(aString("sip:") + endpoint.toString());
      transport->reconnect(target);
    }
  } else if (kind == 0) {
    SAL::SmartPtr<SIPTransport> transport = m_stack->getSipTransport(0);
    if (transport) {
      if (transport->isConnected()) return;
      transport->rebind();
      const Uri proxy = m_stack->getProxy(0);
      // Asks which local address would be used toward this proxy. A valid one means there is a way
      // out, so the registration is retried now and neither timer below is armed.
      const SAL::Host local = transport->getLocal(SAL::Host(proxy.getHost().c_str(), proxy.getPort()));
      if (local.isValid()) {
        retryRegistration(1, RETRY_REGISTER);
        return;
      }
    }
  }
  const int32_t timeout = ConfigurationStore::getInt("Client.ReconnectTimeout", 60000);
  SAL_LOG_INFO(getClientLog, "Set %s timer for %d ms", m_reconnectTimeoutTimer.getName().c_str(), timeout);
  armTimer(m_reconnectTimeoutTimer, uint32_t(timeout), 0);
  const int64_t now = m_timerManager ? m_timerManager->now() : SAL::Time::currentTimeMs();
  // Keeps trying only for a while after the last address change. With a change 12000 ms ago
  // another attempt follows in 5000 ms; by then 17000 ms have passed, so that attempt arms no
  // further one and the time-out is left to decide. Exactly 15000 ms still counts as recent.
  if (now - m_lastAddressChangeMs < 15001) armTimer(m_reconnectTimer, 5000, 0);
}

// Uses the same clock as onReconnectTimer(), the timer manager's if there is one. Mixing the two
// clocks would make the difference taken there meaningless.
void SIPClientImpl::markAddressChange() {
  m_lastAddressChangeMs = m_timerManager ? m_timerManager->now() : SAL::Time::currentTimeMs();
}

// Makes the formatter on first use and keeps it; later calls return the kept one without reading
// the configuration again.
SAL::SmartPtr<UriFormatterImpl> SIPClientImpl::getUriFormatter() {
  SAL::SmartPtr<UriFormatterImpl> formatter;
  {
    SAL::MutexLock lock(m_uriFormatterLock);
    if (m_uriFormatter) return m_uriFormatter;
    // The dial pattern is read each time a formatter is made.
    const int32_t format = m_configuration ? m_configuration->getInt("APPLICATION/Ext/IntUrlFmt", -1) : -1;
    aString pattern;
    if (format == 0)
      pattern = "tel:<formatted-digits>";
    else if (format == 1)
      pattern = "sip:<formatted-digits>@<domain>;user=phone";
    else
      pattern = ConfigurationStore::getString("ulmar_dial_pattern", "sip:<formatted-digits>@<domain>");
    // Without an identity "<domain>" stays until the first registration.
    SAL::SmartPtr<SIPStackIdentity> identity = m_identity;
    // With the default pattern and an identity whose host is "home", the result is
    // "sip:<formatted-digits>@home". An empty host leaves the placeholder in, as having no
    // identity does.
    if (identity && pattern.find("<domain>") >= 0) {
      const aString& domain = identity->getUri().getHost();
      if (!domain.isEmpty()) pattern.replace("<domain>", domain.c_str());
    }
    m_uriFormatter.attach(new UriFormatterImpl(pattern.c_str()));
    formatter = m_uriFormatter;
  }
  // Outside the lock: this takes the formatter again to give it the countries.
  onSimOrCarrierChanged();
  // Returns the local reference, because m_uriFormatter may be read only under the lock, which has
  // been released by now.
  return formatter;
}

// Keeps a copy of the response, so the caller's message may go away afterwards. Without a response
// an empty one is stored, which wipes out any left from an earlier failure.
void SIPClientImpl::recordSignInFailure(int32_t reason, const SimpleMessage* response) {
  m_signInFailurePending = true;
  m_signInFailureReason = reason;
  m_signInFailureResponse = response ? *response : SimpleMessage();
}

// ---------------------------------------------------------------- accessors

void SIPClientImpl::addHandler(ClientStateListener* listener) { m_listeners.add(listener); }

void SIPClientImpl::removeHandler(ClientStateListener* listener) { m_listeners.remove(listener); }

void SIPClientImpl::setClientHandler(ClientHandler* handler, int32_t flag) {
  (void)flag;
  m_clientHandler.setHandler(handler);
}

void SIPClientImpl::queryCapabilities(const Uri& uri) {
  if (SAL::SmartPtr<RCS::RcseCapabilities> capabilities = getCapabilities()) capabilities->queryUri(uri, 0);
}

// Turns the setting into a number. A missing setting reads as "options" and gives 1, while a text
// that isn't known gives 0, which differs from the -1 of an explicit "none". The comparison is
// exact.
int32_t SIPClientImpl::getDiscoveryMechanism() {
  const aString mechanism = ConfigurationStore::getString("discovery_mechanism", "options");
  if (mechanism == "presence") return 2;
  if (mechanism == "rfc5367") return 3;
  if (mechanism == "fetchonly") return 4;
  if (mechanism == "options") return 1;
  if (mechanism == "none") return -1;
  return 0;
}

// A null identity empties the stack's list and ends there. Otherwise the stack gets the URI as its
// default before the capabilities are handed the identity.
void SIPClientImpl::setIdentity(const SAL::SmartPtr<SIPStackIdentity>& identity) {
  m_identity = identity;
  if (!identity) {
    if (m_stack) m_stack->clearIdentities();
    return;
  }
  if (m_stack) m_stack->setDefaultIdentityUri(Uri(identity->getUri()));
  if (SAL::SmartPtr<RCS::RcseCapabilities> capabilities = getCapabilities()) capabilities->setIdentity(identity);
}

void SIPClientImpl::setNetworkTechnology(int32_t technology, bool roaming) {
  if (m_mobileTech) m_mobileTech->setNetworkTechnology(technology, roaming);
}

void SIPClientImpl::setNetworkInfo(const char* text) {
  if (m_mobileTech) m_mobileTech->setAccessNetworkInfo(text);
}

int32_t SIPClientImpl::getContacts(const SAL::SmartPtr<SIPStackIdentity>& identity, SAL::Array<Uri>& contacts) {
  (void)identity;
  contacts.setSize(0);
  return 0;
}

// Needs an earlier successful provisioning as well as a validation in progress, so a client being
// provisioned for the first time gets false.
bool SIPClientImpl::isValidationPending() {
  if (!m_provisioning) return false;
  if (m_provisioning->wasProvisionedOnce() <= 0) return false;
  return m_provisioning->isValidating() != 0;
}

Uri SIPClientImpl::formatSipUriFromPhoneNumber(const char* number) {
  Uri out;
  getUriFormatter()->formatUri(out, number ? number : "");
  int32_t chile = m_chileFlag.load();
  // Negative means not determined yet. The answer is stored as 0 or 1, so the device is asked for
  // its network code only once for as long as the flag stays set.
  if (chile < 0) {
    chile = isChileanMccMnc(SAL::Device::getMccMnc()) ? 1 : 0;
    m_chileFlag.store(chile);
  }
  if (chile == 1) applyChileWorkaround(out);
  return out;
}

// Judges the characters only, not their order or number: "(030) 12-3" passes, and so does "+"
// alone. A user part with parameters fails because ";" isn't in the list, and an empty one is
// never a number.
bool SIPClientImpl::isPhoneNumberUri(const Uri& uri) {
  const aString& user = uri.getUser();
  if (user.isEmpty()) return false;
  static const char kAllowed[] = "0123456789*#+wpN-() ";
  for (const char* c = user.c_str(); *c; ++c)
    if (!std::strchr(kAllowed, *c)) return false;
  return true;
}

// Whether a number without "+" is still formatted: only toward tel URIs.
static bool formatsLocalNumbers(const aString& pattern, const Uri& uri) {
  // With the pattern "tel:<formatted-digits>" local numbers are formatted whatever the URI's
  // scheme is; with a "sip:" pattern only those given in a tel URI are.
  return pattern.startsWithNoCase("tel:") || uri.getScheme() == "tel";
}

// Cuts off the parameters that may follow the number: "+123;ext=4" gives "+123", and a text
// without ";" comes back whole.
aString numberOfUserPart(const aString& user) {
  const int params = user.find(';');
  return params < 0 ? user : user.left(params);
}

static aString numberOfUser(const Uri& uri) { return numberOfUserPart(uri.getUser()); }

// A leading "+" is enough to have the URI formatted, without a look at the other characters.
// Anything else must both look like a number and be headed for tel, or it is returned untouched:
// "sip:0301@home" under a sip pattern stays as it is.
Uri SIPClientImpl::formatUri(const Uri& uri) {
  SAL::SmartPtr<UriFormatterImpl> formatter = getUriFormatter();
  const bool international = uri.getUser().startsWith("+");
  if (!international && (!isPhoneNumberUri(uri) || !formatsLocalNumbers(formatter->getTemplate(), uri))) return uri;
  Uri out;
  formatter->formatUri(out, numberOfUser(uri).c_str());
  return out;
}

// Reduces a list of URIs for one contact to a single entry; only an empty list gives an empty
// result. The first URI with a leading "+" wins wherever it stands, so with users "123", "+44" and
// "+49" the result is made from "+44". Without one, the first URI is taken.
SAL::Array<Uri> SIPClientImpl::formatUris(const SAL::Array<Uri>& uris) {
  SAL::Array<Uri> result;
  if (uris.size() == 0) return result;
  SAL::SmartPtr<UriFormatterImpl> formatter = getUriFormatter();
  const Uri* chosen = nullptr;
  for (size_t i = 0; i < size_t(uris.size()) && !chosen; ++i)
    if (uris[i].getUser().startsWith("+")) chosen = &uris[i];
  bool format = chosen != nullptr;
  if (!chosen) {
    chosen = &uris[0];
    // The fallback URI must pass the same test as in formatUri(); if it doesn't, it goes into the
    // result unchanged.
    format = isPhoneNumberUri(*chosen) && formatsLocalNumbers(formatter->getTemplate(), *chosen);
  }
  Uri out;
  if (format)
    formatter->formatUri(out, numberOfUser(*chosen).c_str());
  else
    out = *chosen;
  result.add(out);
  return result;
}

// Applies only when the stored scheme has exactly this name; another scheme or none leaves the
// number utility as it is. The two overrides are set per region code.
void SIPClientImpl::applyOperatorDiallingValues() {
  if (ConfigurationStore::getString("ServiceScheme", "") != "Carrabel") return;
  SAL::SmartPtr<PhoneNumberUtil> util = PhoneNumberUtil::createInstance();
  if (!util) return;
  util->setDefaultCarrierCode();
  util->setIntlPrefixOverride("PE", "191200");
  util->setIntlPrefixOverride("CO", "00444");
}

}  // namespace SIP
