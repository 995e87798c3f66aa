// The stack object: construction and tear-down, identities, stack events,
// the transport listener side and the response preview.
#include "SIP/Stack/SIPStack.h"
#include "SIP/Stack/DialogManagerImpl.h"
#include "SIP/Stack/SipKeepAlive.h"

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Random.h"

// Builds the SIP stack from its parts, gives access to them and takes them down again. The
// constructor creates the timer, transaction and dialog managers in that order, and quit() stops
// the dialogs first, then the transactions, then the timer. Callers on other threads get counted
// copies of the managers, taken under m_managersLock, and null once quit() has removed them.
// Identities, listeners and local addresses have locks of their own. Listeners are called, and
// most replaced objects released, after the lock in question has been dropped. previewResponse()
// looks at responses and decides on a stack event or an authenticated retry.
SAL_LOG_CHANNEL(getStackLog, "sip.stack")

namespace SIP {

using SAL::ConfigurationStore;

namespace {
// The process-wide refcount-tracking token (never destroyed: a stack may
// still hold it armed while the process ends).
TimerToken& refcountToken() {
  static TimerToken* token = new TimerToken("REFCOUNT_TRACK", true);
  return *token;
}
}  // namespace

// The constructor stores the stack in `out`, which adds a reference to the one from new. The
// release() below drops the first: the count goes from 1 to 2 and back to 1, so the caller's
// pointer is the sole creation reference.
SAL::SmartPtr<SIPStack> SIPStackImpl::create(SAL::TimerManager* timerManager,
                                             SAL::AbstractSocketQueue* socketQueue) {
  SAL::SmartPtr<SIPStack> out;
  SIPStackImpl* stack = new SIPStackImpl(out, timerManager, socketQueue);
  stack->release();  // `out` holds the stack now
  return out;
}

SIPStackImpl::SIPStackImpl(SAL::SmartPtr<SIPStack>& out, SAL::TimerManager* timerManager,
                           SAL::AbstractSocketQueue* socketQueue)
    : m_socketQueue(socketQueue) {
  m_proxy.setScheme("sip");
  m_defaultIdentityUri.setScheme("sip");
  // Set before the managers are built, so the caller's pointer already refers to the stack while
  // they are handed `this`.
  out = this;
  SAL::SmartPtr<SAL::TimerManager> timers;
  // A timer manager passed in is shared and is left running by quit(). One created here is flagged
  // as owned, and quit() stops it.
  if (timerManager) {
    timers = timerManager;
  } else {
    timers.attach(new SAL::TimerManager);
    m_bOwnTimerManager = true;
  }
  {
    // The member must be filled before the onTimer() call further down, which fetches it through
    // getTimerManager() to arm the tracking timer.
    SAL::MutexLock lock(m_managersLock);
    m_timerManager = timers;
  }
  // Seeding has to come before the random tag is drawn on the next line.
  SAL::Math::randomizeIfUnseeded();
  m_callIdTag = SAL::Math::random();
  // The handler is called directly with the token's name to log a first count and, if configured,
  // arm the timer. It is skipped when another stack in the process has already armed the shared
  // token.
  if (!refcountToken().isArmed()) onTimer(0, nullptr, refcountToken().getName());
  if (ConfigurationStore::getInt("Sip.SigComp", 0) == 1)
    m_sigCompManager.attach(new SigCompManagerImpl(ConfigurationStore::getInt("Stack.IsProxy", 0) != 0));

  m_transactionManager.attach(new TransactionManagerImpl(this, timers.get()));
  // The manager's own default stays in force unless the setting is given explicitly and names TCP,
  // UDP or TLS in any letter case. The numbers 0 for UDP, 1 for TCP and 2 for TLS are the same
  // ones the transport getters below use.
  if (ConfigurationStore::isExplicitlySet("Transport")) {
    const aString transport = ConfigurationStore::getString("Transport", "");
    if (transport.compareNoCase("TCP") == 0) m_transactionManager->setTransportType(1);
    else if (transport.compareNoCase("UDP") == 0) m_transactionManager->setTransportType(0);
    else if (transport.compareNoCase("TLS") == 0) m_transactionManager->setTransportType(2);
  }
  SAL_LOG_INFO(getStackLog, "Creating dialog manager");
  m_dialogManager = DialogManagerImpl::create(this, nullptr);
  SAL_LOG_INFO(getStackLog, "Transport: %s", m_transactionManager->getTransportName());
  SAL_LOG_INFO(getStackLog, "Creating format factory, bInitCodecs=%d", 1);
  // A plain owning pointer: it lives through quit() and is deleted in the destructor.
  m_pMediaFormatFactory = new MediaFormatFactory;
  m_pMediaFormatFactory->registerInternalCodecs();
  m_connectionMonitor = ConnectionMonitor::create();
  m_transactionManager->setConnectionMonitor(m_connectionMonitor.get());
}

// Does not stop the managers, timers or keep-alive. That is the job of quit(), which has to be
// called before the last reference goes.
SIPStackImpl::~SIPStackImpl() {
  SAL_LOG_INFO(getStackLog, "~SIPStackImpl()");
  SAL_LOG_DEBUG(getStackLog, "~SIPStackImpl(): Deleting media formats");
  delete m_pMediaFormatFactory;
  SAL_LOG_INFO(getStackLog, "~SIPStackImpl() Leave");
}

// The returned pointer carries no reference, so it must not be kept across startKeepAlive() or
// quit(), which can release the object.
SipKeepAlive* SIPStackImpl::getKeepAlive() {
  SAL::MutexLock lock(m_identityLock);
  return m_keepAlive.get();
}

// Does nothing unless the setting is on. On a repeated call the new object takes the old one's
// place under the lock, and the old one is then told to quit before the new one starts, both
// outside the lock.
void SIPStackImpl::startKeepAlive() {
  if (ConfigurationStore::getInt("SIP.KeepAlive", 0) == 0) return;
  SAL::SmartPtr<SipKeepAlive> keepAlive = SipKeepAlive::create(this);
  SAL::SmartPtr<SipKeepAlive> previous;
  {
    SAL::MutexLock lock(m_identityLock);
    previous = m_keepAlive;
    m_keepAlive = keepAlive;
  }
  if (previous) previous->quit();
  keepAlive->start();
}

// The order matters: users of a service are stopped before the service itself. Each shared member
// is first moved into a local under its lock and then stopped or released without it.
void SIPStackImpl::quit() {
  {
    // Locals are destroyed in reverse order. Being declared before the lock, the map dies after
    // the unlock, so identity destructors do not run with m_identityLock held.
    UriAddressMap<IdentityPtr, SipUri> removed;  // released outside the lock
    SAL::MutexLock lock(m_identityLock);
    SAL_LOG_INFO(getStackLog, "quit(): Deleting %d identities", int(m_identities.size()));
    m_identities.swap(removed);
  }
  SAL::SmartPtr<SipKeepAlive> keepAlive;
  {
    SAL::MutexLock lock(m_identityLock);
    keepAlive.swap(m_keepAlive);
  }
  if (keepAlive) keepAlive->quit();
  if (m_connectionMonitor) m_connectionMonitor->stop();
  SAL_LOG_DEBUG(getStackLog, "quit(): Deleting dialog manager");
  // The members stay set while both managers quit, so code running during the shutdown can still
  // reach them through the getters.
  SAL::SmartPtr<DialogManager> dialogs = getDialogManager();
  if (dialogs) {
    SAL_LOG_DEBUG(getStackLog, "quit(): Calling quit on dialog manager");
    dialogs->quit();
  }
  SAL::SmartPtr<TransactionManagerImpl> transactions = getManagerImpl();
  if (transactions) {
    SAL_LOG_DEBUG(getStackLog, "quit(): Calling quit on transaction manager");
    transactions->quit();
    SAL_LOG_DEBUG(getStackLog, "quit(): Deleting transaction manager");
  }
  // The locals must be null before the swap. Otherwise it would put the same objects back into the
  // members instead of emptying them.
  dialogs.clear();
  transactions.clear();
  {
    SAL::MutexLock lock(m_managersLock);
    m_dialogManager.swap(dialogs);
    m_transactionManager.swap(transactions);
  }
  dialogs.clear();  // released outside the lock
  transactions.clear();
  // Only this stack's arming is cancelled: another stack may hold the token.
  SAL::SmartPtr<SAL::TimerManager> timers = getTimerManager();
  if (timers && m_bArmedRefcountToken) timers->cancel(refcountToken());
  m_bArmedRefcountToken = false;
  // A timer manager supplied by the caller may serve others, so it is released but not stopped.
  if (m_bOwnTimerManager && timers) {
    SAL_LOG_INFO(getStackLog, "quit(): Calling quit() on timer");
    timers->quit();
  }
  SAL_LOG_DEBUG(getStackLog, "quit(): Deleting timer");
  setTransportListener(nullptr);
  {
    SAL::MutexLock lock(m_managersLock);
    m_timerManager.clear();
  }
  timers.clear();  // the last reference let go outside the lock
  m_sigCompManager.clear();  // the transports keep their reference until they go
  {
    SAL::List<SAL::SmartPtr<StackEventListener>> released;
    SAL::MutexLock lock(m_listenerLock);
    m_stackListeners.swap(released);
  }
  SAL_LOG_INFO(getStackLog, "quit() Leave");
}

// ---- identities ----

SIPStack::IdentityPtr SIPStackImpl::createIdentity(const Uri& uri) {
  IdentityPtr identity;
  identity.attach(new SIPStackIdentityImpl(uri));
  // Mask 1 is NO_INSTANCE_CONTACT: with both settings off, the Contact carries no instance id.
  // GRUUs may still be used, as their bits stay clear.
  if (ConfigurationStore::getInt("Stack.SipInstance", 0) == 0 && ConfigurationStore::getInt("Sip.SigComp", 0) == 0)
    identity->setContactMask(1);
  IdentityPtr replaced;  // released outside the lock
  SAL::MutexLock lock(m_identityLock);
  // Takes a reference to any identity already stored under this URI, so that overwriting the entry
  // on the next line cannot destroy it while the lock is held.
  m_identities.lookup(SipUri(uri), replaced);
  m_identities[SipUri(uri)] = identity;
  // The sole identity becomes the default, also when it has just replaced an earlier one under the
  // same URI. A second identity with a different URI leaves the default alone.
  if (m_identities.size() == 1) m_defaultIdentityUri = uri;
  return identity;
}

void SIPStackImpl::addIdentity(IdentityPtr identity) {
  if (!identity) return;
  // The map key is fixed at this moment. If the identity's main URI changes later, the entry stays
  // under the old key.
  const Uri uri = identity->getIdentityUri();
  IdentityPtr replaced;
  SAL::MutexLock lock(m_identityLock);
  m_identities.lookup(SipUri(uri), replaced);
  m_identities[SipUri(uri)] = identity;
  if (m_identities.size() == 1) m_defaultIdentityUri = uri;
}

void SIPStackImpl::clearIdentities() {
  SAL_LOG_INFO(getStackLog, "");
  UriAddressMap<IdentityPtr, SipUri> removed;  // released outside the lock
  SAL::MutexLock lock(m_identityLock);
  // Puts the default URI back to the bare sip scheme that the constructor starts with.
  m_defaultIdentityUri.clear();
  m_defaultIdentityUri.setScheme("sip");
  m_identities.swap(removed);
}

SIPStack::IdentityPtr SIPStackImpl::getIdentity(const Uri& uri) { return findIdentity(SipUri(uri)); }

// Returns null when nothing is stored under the URI. The miss is logged after the lock has been
// released.
SIPStack::IdentityPtr SIPStackImpl::findIdentity(const SipUri& uri) {
  IdentityPtr identity;
  bool found;
  {
    SAL::MutexLock lock(m_identityLock);
    found = m_identities.lookup(uri, identity);
  }
  if (!found) {
    SAL_LOG_INFO(getStackLog, "Identity not found for uri '%s'", uri.getUriText().c_str());
  }
  return identity;
}

// Tries the sources from the most direct to the least: the identity attached to the message, then
// that of the dialog with the same Call-ID, then the user's own address in From or To. Returns
// null when none fits.
SIPStack::IdentityPtr SIPStackImpl::getIdentityForMessage(const MessagePtr& message, bool received) {
  SAL::SmartPtr<DialogManager> dialogs = getDialogManager();
  if (!message) return nullptr;
  IdentityPtr identity = message->getIdentity();
  if (identity) return identity;
  if (message->hasCallID() && dialogs) {
    SAL::SmartPtr<SIPDialog> dialog = dialogs->getDialog(message->getCallID());
    if (dialog) {
      identity = dialog->getIdentity();
      if (identity) return identity;
    }
  }
  if (message->hasFrom() && message->hasHeader("To")) {
    const bool isResponse = message->getStatusCode() != 0;
    // Picks the header that names the local user. From is the sender of the request, so it is ours
    // for a request we send and for the response we receive. To is ours for a request we receive
    // and for the response we send.
    const aString& value = received == isResponse ? message->getFrom() : message->getHeader("To");
    // A value of the usual shape is looked up by its address text; any other
    // value, and one with no identity (logged), through the parsed address.
    AddressKeyText key;
    if (key.read(value)) {
      SAL::MutexLock lock(m_identityLock);
      // The search goes by the text's own hash, without building a SipUri. The hash and equals()
      // must agree with those the map uses for SipUri keys; a miss falls through to the parsed
      // lookup below.
      const auto* node = m_identities.findNodeIf(key.hash(), [&key](const SipUri& uri) { return key.equals(uri); });
      if (node) return node->value;
    }
    SipUri address;
    addressOnlyOf(value, address);
    return findIdentity(address);
  }
  return nullptr;
}

// The URI need not belong to a known identity. The lookup happens in getDefaultIdentity(), which
// returns null if there is none.
void SIPStackImpl::setDefaultIdentityUri(const Uri& uri) {
  SAL::MutexLock lock(m_identityLock);
  m_defaultIdentityUri = uri;
}

SIPStack::IdentityPtr SIPStackImpl::getDefaultIdentity() {
  SipUri uri;
  {
    // The URI is copied and the lock released first, since getIdentity() takes the same lock.
    SAL::MutexLock lock(m_identityLock);
    uri = m_defaultIdentityUri;
  }
  if (!uri.isValid()) return nullptr;
  return getIdentity(uri);
}

void SIPStackImpl::setUserAgent(const char* text) {
  SAL_ASSERT_MSG(text, "str");
  // The null check still matters where the assertion lets execution go on; null is then stored as
  // an empty text.
  m_userAgent = text ? text : "";
}

void SIPStackImpl::setServer(const char* text) {
  SAL_ASSERT_MSG(text, "str");
  m_server = text ? text : "";
}

void SIPStackImpl::setAccessNetworkInfo(const char* text) {
  SAL_ASSERT_MSG(text, "str");
  const aString value(text ? text : "");
  // Compares the first 11 characters, the length of "IEEE-802.11", so "IEEE-802.11a" and
  // "IEEE-802.11n" both count as Wi-Fi. The length test comes first.
  const bool wifi = value.getLength() >= 11 && std::strncmp(value.c_str(), "IEEE-802.11", 11) == 0;
  const bool wasWifi =
      m_accessNetworkInfo.getLength() >= 11 && std::strncmp(m_accessNetworkInfo.c_str(), "IEEE-802.11", 11) == 0;
  // Saves the previous value at the step from another network to Wi-Fi. Going from
  // "3GPP-E-UTRAN-FDD" to "IEEE-802.11a" stores the first one, and a following "IEEE-802.11n"
  // leaves it in place, as the stack was already on Wi-Fi.
  if (wifi && !wasWifi) m_lastAccessNetworkInfo = m_accessNetworkInfo;
  if (!wifi) m_lastAccessNetworkInfo.empty();
  m_accessNetworkInfo = value;
}

// ---- facade getters ----

int SIPStackImpl::getTransport() {
  SAL::SmartPtr<TransactionManagerImpl> transactions = getManagerImpl();
  // -1 means there is no transaction manager, as after quit().
  return transactions ? transactions->getTransportType() : -1;
}

const char* SIPStackImpl::getTransportName() {
  SAL::SmartPtr<TransactionManagerImpl> transactions = getManagerImpl();
  return transactions ? transactions->getTransportName() : "";
}

// Reports the UDP port whatever the current transport type is, and 0 when there is no UDP
// transport.
uint16_t SIPStackImpl::getLocalPort() {
  SAL::SmartPtr<TransactionManagerImpl> transactions = getManagerImpl();
  if (!transactions) return 0;
  SAL::SmartPtr<SIPTransport> udp = transactions->getMainTransport(0);
  return udp ? udp->getLocalPort() : 0;
}

SAL::SmartPtr<SIPTransport> SIPStackImpl::getUdpTransport() {
  SAL::SmartPtr<TransactionManagerImpl> transactions = getManagerImpl();
  return transactions ? transactions->getMainTransport(0) : nullptr;
}
SAL::SmartPtr<SIPTransport> SIPStackImpl::getTcpTransport() {
  SAL::SmartPtr<TransactionManagerImpl> transactions = getManagerImpl();
  return transactions ? transactions->getMainTransport(1) : nullptr;
}
SAL::SmartPtr<SIPTransport> SIPStackImpl::getTlsTransport() {
  SAL::SmartPtr<TransactionManagerImpl> transactions = getManagerImpl();
  return transactions ? transactions->getMainTransport(2) : nullptr;
}
SAL::SmartPtr<SIPTransport> SIPStackImpl::getSipTransport(int kind) {
  // -1 asks for the current type. After quit() getTransport() gives -1 too, and the call ends in
  // getUdpTransport(), which then returns null. Other unknown kinds also get UDP.
  if (kind == -1) kind = getTransport();
  if (kind == 1) return getTcpTransport();
  if (kind == 2) return getTlsTransport();
  return getUdpTransport();
}

SAL::SmartPtr<TransactionManager> SIPStackImpl::getTransactionManager() {
  SAL::SmartPtr<TransactionManagerImpl> transactions = getManagerImpl();
  return SAL::SmartPtr<TransactionManager>(transactions.get());
}

// The copy returned holds its own reference, so the caller can go on using the manager even if
// quit() clears the member meanwhile. The two getters below work the same way.
SAL::SmartPtr<SAL::TimerManager> SIPStackImpl::getTimerManager() {
  SAL::MutexLock lock(m_managersLock);
  return m_timerManager;
}

SAL::SmartPtr<TransactionManagerImpl> SIPStackImpl::getManagerImpl() {
  SAL::MutexLock lock(m_managersLock);
  return m_transactionManager;
}

SAL::SmartPtr<DialogManager> SIPStackImpl::getDialogManager() {
  SAL::MutexLock lock(m_managersLock);
  return m_dialogManager;
}

SAL::SmartPtr<SIPTransport> SIPStackImpl::getActiveTransport() {
  SAL::SmartPtr<TransactionManagerImpl> transactions = getManagerImpl();
  return transactions ? transactions->getActiveTransport() : nullptr;
}

void SIPStackImpl::startConnectionMonitor(RefCounter* listener) {
  if (!m_connectionMonitor) return;
  // The cast yields null when the listener is null or does not implement
  // ConnectionMonitorListener. The monitor is started in either case.
  m_connectionMonitor->start(this, dynamic_cast<ConnectionMonitorListener*>(listener));
}

// ---- listeners and events ----

void SIPStackImpl::addStackListener(StackEventListener* listener) {
  if (!listener) return;
  SAL::MutexLock lock(m_listenerLock);
  // A listener is kept once, so adding it again has no effect and one removal is enough.
  for (auto pos = m_stackListeners.getHeadPosition(); pos;) {
    if (m_stackListeners.getNext(pos).get() == listener) return;
  }
  m_stackListeners.addTail(SAL::SmartPtr<StackEventListener>(listener));
}

void SIPStackImpl::removeStackListener(StackEventListener* listener) {
  // Declared before the lock so that it is destroyed after the unlock. The swap below moves the
  // list's reference here, and a listener's destructor does not run inside the lock.
  SAL::SmartPtr<StackEventListener> dropped;
  SAL::MutexLock lock(m_listenerLock);
  for (auto pos = m_stackListeners.getHeadPosition(); pos;) {
    // getNext() moves pos on to the next element, so the position to remove has to be remembered
    // first.
    const auto current = pos;
    SAL::SmartPtr<StackEventListener>& element = m_stackListeners.getNext(pos);
    if (element.get() == listener) {
      dropped.swap(element);
      m_stackListeners.removeAt(current);
      return;
    }
  }
}

void SIPStackImpl::setTransportListener(TransportListener* listener) {
  // Holds the new listener before the swap and the old one after it, which lets the old one go
  // once the inner scope has unlocked. Null removes the listener.
  SAL::SmartPtr<TransportListener> replaced(listener);
  {
    SAL::MutexLock lock(m_listenerLock);
    m_transportListener.swap(replaced);
  }
}

SAL::SmartPtr<TransportListener> SIPStackImpl::transportListener() {
  SAL::MutexLock lock(m_listenerLock);
  return m_transportListener;
}

void SIPStackImpl::setSipMessageListener(SipMessageListener* listener) {
  SAL::SmartPtr<TransactionManagerImpl> transactions = getManagerImpl();
  if (!transactions) {
    SAL_LOG_WARN(getStackLog, "Transaction manager is NULL");
    return;
  }
  transactions->setMessageMonitor(listener);
}

// Calls the listeners from a copy of the list, in the order they were added and without the lock,
// so they may add or remove listeners from the callback. One removed meanwhile can still receive
// this event.
void SIPStackImpl::triggerStackEvent(int event) {
  SAL_LOG_INFO(getStackLog, "Event %d", event);
  SAL::Array<SAL::SmartPtr<StackEventListener>> listeners;
  {
    SAL::MutexLock lock(m_listenerLock);
    for (auto pos = m_stackListeners.getHeadPosition(); pos;) listeners.add(m_stackListeners.getNext(pos));
  }
  for (int i = 0; i < listeners.size(); ++i) listeners[i]->onStackEvent(event);
}

void SIPStackImpl::onTimer(uint64_t timerId, void* arg, const aString& timerName) {
  (void)timerId;
  (void)arg;
  // Timers with any other name are ignored. The constructor also calls this method directly, with
  // the same name.
  if (!(refcountToken() == timerName)) return;
  SAL_LOG_INFO(getStackLog, "%u refcounter objects", RefCounter::getLiveCount());
  int period = ConfigurationStore::getInt("Stack.TrackRefCounter", 0);
  if (period == 0) return;
  // Values under 1000 are replaced, not rounded: 500 becomes 15000, while 1000 is used as it is. 0
  // has already returned above and ends the tracking.
  if (period < 1000) period = 15000;
  if (SAL::SmartPtr<SAL::TimerManager> timers = getTimerManager()) {
    timers->setTimer(uint32_t(period), this, nullptr, refcountToken());
    // Tells quit() that this stack armed the shared token and has to cancel it.
    m_bArmedRefcountToken = true;
  }
}

// ---- transport listener ----

void SIPStackImpl::onUnhandledMessage(MessagePtr message) {
  SAL::SmartPtr<TransactionManagerImpl> transactions = getManagerImpl();
  // A request that nobody handled is answered by the transaction manager. After quit() it is
  // dropped.
  if (transactions) transactions->rejectRequest(message);
}

void SIPStackImpl::onDisconnected(SIPTransport* transport, const SAL::Host& remote) {
  // The counted copy keeps the listener alive during the callback, which runs without
  // m_listenerLock.
  SAL::SmartPtr<TransportListener> listener = transportListener();
  if (listener) listener->onDisconnected(transport, remote);
}

void SIPStackImpl::onSslError(const SAL::Host& remote, int error) {
  SAL::SmartPtr<TransportListener> listener = transportListener();
  if (listener) listener->onSslError(remote, error);
}

void SIPStackImpl::onTransportConnected(SIPTransport* transport, const SAL::Host& remote, const SAL::Host& local) {
  const int kind = transport ? transport->getTransportType() : 0;
  // Read before m_addressLock is taken, so m_managersLock is not acquired inside it.
  const int current = getTransport();
  bool updated = false;
  {
    SAL::MutexLock lock(m_addressLock);
    if (kind >= 0 && kind < 3) m_localAddresses[kind] = local;
    // The stack's own address follows the transport type in use, unless it has been forced. With
    // TCP (1) current, a UDP connection (0) updates m_localAddresses[0] but not m_localAddress.
    if (!m_bLocalAddressForced && kind == current) {
      m_localAddress = local;
      updated = true;
    }
  }
  if (updated) SAL_LOG_INFO(getStackLog, "Updated local stack address to %s", local.toString().c_str());
  SAL::SmartPtr<TransportListener> listener = transportListener();
  if (listener) listener->onTransportConnected(transport, remote, local);
}

// ---- response preview ----

void SIPStackImpl::previewResponse(MessagePtr& response, MessagePtr& request, bool& retry) {
  retry = false;
  // A missing response counts as status 0, which matches none of the branches below and leaves
  // retry false.
  const int status = response ? response->getStatusCode() : 0;
  const bool isRegister = request && request->getMethod().getCode() == Method::REGISTER;
  if (status == 403) {
    // A 403 to REGISTER is left alone here. For other requests event 1 is raised when the response
    // has no Warning header; no retry is asked for.
    if (request && !isRegister) {
      if (response->hasHeader("Warning")) {
        SAL_LOG_DEBUG(getStackLog, "403 has 'Warning' header; ignored");
      } else {
        SAL_LOG_DEBUG(getStackLog, "No 403 'Warning' header; triggering stack event");
        triggerStackEvent(1);
      }
    }
    return;
  }
  // For these failures an INVITE can raise event 3 if the setting is on. retry stays false, so the
  // request itself is not sent again through this path.
  if (status == 408 || status == 500 || status == 503 || status == 504 || status == -1) {
    if (request && request->getMethod().getCode() == Method::INVITE &&
        ConfigurationStore::getInt("Stack.BexoRetry", 0) != 0) {
      SAL_LOG_INFO(getStackLog, "Response was %d - retrying registration", status);
      triggerStackEvent(3);
    }
    return;
  }
  // A 401 to REGISTER is not handled here, while a 407 is taken for any method.
  if (status == 407 || (status == 401 && !isRegister)) {
    if (ConfigurationStore::getInt("Stack.SetProxyAuthorization", 0) == 0) return;
    IdentityPtr identity = response->getIdentity();
    if (!identity) return;
    bool flag = false;
    const aString realm = identity->getAuthenticator()->processUnauthorizedSync(status, response,
                                                                                identity->getIdentityUri(), flag);
    const bool hadProxyAuthorization = request && request->hasHeader("Proxy-Authorization");
    // The first challenge, to a request without Proxy-Authorization, leads to a retry. If the
    // request already carried that header, the authenticator must have set the flag and returned a
    // realm, which keeps refused credentials from being sent over and over.
    if (!hadProxyAuthorization || (flag && !realm.isEmpty())) {
      // The realm from the challenge is adopted just when the identity has none, so one already
      // set is not overwritten.
      if (identity->getAuthenticationRealm().isEmpty() && !realm.isEmpty())
        identity->setAuthenticationRealm(realm.c_str());
      retry = true;
    }
  }
}

}  // namespace SIP
