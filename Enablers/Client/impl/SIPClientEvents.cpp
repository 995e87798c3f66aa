// Network, SIM, transport and stack events; technology changes and proxy
// re-discovery.
#include "Enablers/Client/impl/SIPClientImpl.h"


#include "Enablers/Client/impl/OperatorTable.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/DNSRecordCache.h"
#include "SAL/OS/DNSResolver.h"
#include "SAL/OS/Device.h"
#include "SAL/OS/DnsCache.h"
#include "SAL/OS/Socket.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Types/ProxyProvider.h"
#include "SIP/UA/MediaSessions/MediaDialog.h"

SAL_LOG_CHANNEL(getClientLog, "sip.ua.client")

using SAL::ConfigurationStore;

namespace SIP {

namespace {

// The address of a proxy URI's host (a name is looked up), with its port.
SAL::Host proxyHost(const Uri& proxy) {
  Uri copy(proxy);
  SAL::Host host = copy.resolveHost();
  // A name that can't be resolved leaves the host with Unknown type and no port set. isSameHost
  // never matches such a host, so a disconnect or SSL error is then not taken for the proxy's.
  if (host.getType() != SAL::Host::Unknown) host.setPort(proxy.getPort());
  return host;
}

// Same type and same address; the port is not compared.
bool isSameHost(const SAL::Host& a, const SAL::Host& b) {
  // The Unknown test comes first because two unresolved hosts have equal types and must still not
  // count as the same host.
  return a.getType() != SAL::Host::Unknown && a.getType() == b.getType() && a.isSameAddress(b);
}

// Known type, non-zero port and an address that is not all zero.
bool isUsable(const SAL::Host& host) { return host.isComplete(); }

// Both ends belong to the range: 20 and 99 qualify, 19 and 100 do not. rediscoverProxies uses it
// to recognise a move between two packet technologies, which needs no new discovery while the
// address stays the same.
bool isPacketCellular(int32_t technology) { return technology >= 20 && technology <= 99; }

// A REGISTER time-out as the registration outcomes see it.
MessagePtr timeoutResponse() { return MessagePtr::createResponse(-1); }

const char* const kMmtelTag = "+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.mmtel\"";
const char* const kMmtelVideoTag = "+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.mmtel.video\"";

void removeTag(SAL::Array<aString>& tags, const char* tag) {
  // Runs from the end so that removeAt shifts only entries already visited. Duplicates of the tag
  // are removed too.
  for (int i = tags.size() - 1; i >= 0; --i)
    if (tags[i] == tag) tags.removeAt(i);
}

}  // namespace

namespace {
// The last non-empty SIM and serving-network countries, process-wide.
SAL::Mutex g_countriesLock;
aString g_lastSimCountry;
aString g_lastOperatorCountry;

aString countryOfMccMnc(const aString& mccMnc) {
  // The country code is the first three digits, so "310260" is looked up as "310". A shorter text
  // gives an empty country, which makes the caller fall back to the last one it remembered.
  if (mccMnc.length() < 3) return aString();
  return getCountryOfMcc(mccMnc.mid(0, 3).c_str());
}
}  // namespace

// Works out the SIM's and the serving network's country and passes both to the URI formatter. The
// SIM country comes from the current reading, then the last remembered one, then "IsoCountry"; the
// network country comes from its reading, then the remembered one, then the SIM country. Without
// SIM, network or remembered values, both therefore end up as the configured country.
void SIPClientImpl::onSimOrCarrierChanged() {
  aString simCountry = countryOfMccMnc(SAL::Device::getMccMnc());
  aString operatorCountry = countryOfMccMnc(SAL::Device::getMccMncOperator());
  SAL_LOG_INFO(getClientLog, "sim_country=%s, op_country=%s", simCountry.c_str(),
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
  // The configured fallback is applied after the remembered values were stored, so it never
  // becomes a remembered country itself and a later real reading simply takes over.
  if (simCountry.isEmpty()) simCountry = ConfigurationStore::getString("IsoCountry", "");
  if (operatorCountry.isEmpty()) operatorCountry = simCountry;
  SAL::SmartPtr<UriFormatterImpl> formatter;
  {
    // Only the reference is copied under the lock; setCountries runs after its release. Without a
    // formatter the call still has an effect, as the countries stay remembered for the next one.
    SAL::MutexLock lock(m_uriFormatterLock);
    formatter = m_uriFormatter;
  }
  if (formatter) formatter->setCountries(simCountry.c_str(), operatorCountry.c_str());
}

// ---------------------------------------------------------------- sockets

void SIPClientImpl::disconnectTcpSockets() {
  SAL_LOG_DEBUG(getClientLog, "");
  if (!m_stack) return;
  if (SAL::SmartPtr<SIPTransport> tcp = m_stack->getTcpTransport()) tcp->disconnectAll();
  if (SAL::SmartPtr<SIPTransport> tls = m_stack->getTlsTransport()) tls->disconnectAll();
  // UDP has no connection to close, so its socket is bound again instead, although the method is
  // named after TCP.
  if (SAL::SmartPtr<SIPTransport> udp = m_stack->getUdpTransport()) udp->rebind();
}

void SIPClientImpl::rebindSockets() {
  SAL::logTimed(getClientLog, SAL::LOG_INFO, "%s()", "SIP::SIPClientImpl::rebindSockets");
  if (!m_stack) return;
  if (SAL::SmartPtr<SIPTransport> udp = m_stack->getUdpTransport()) udp->rebind();
  if (SAL::SmartPtr<SIPTransport> tcp = m_stack->getTcpTransport()) tcp->rebind();
}

// ---------------------------------------------------------------- address and connection events

void SIPClientImpl::onIpAddressChanged(bool rebind) {
  // This is the state at entry, and the branches below keep using it even after setState has moved
  // the client on. The order matters: sockets are dropped first, then what was learned on the old
  // address, then a retry is scheduled by state, and the listeners hear of it last.
  const int32_t state = getState();
  const SAL::Host local = m_stack ? m_stack->getLocalStackAddress() : SAL::Host();
  SAL_LOG_INFO(getClientLog, "Client state %s, IP: %s", stateToString(state), local.toString().c_str());

  SAL_LOG_INFO(getClientLog, "disconnecting TCP connection to proxy");
  disconnectTcpSockets();
  if (rebind) rebindSockets();

  markAddressChange();
  if (SAL::SmartPtr<MobileTech> tracker = m_technologyTracker) tracker->refresh();

  SAL::SmartPtr<SIPStackIdentity> identity = m_identity;
  // Off unless configured. The service routes came with a registration made from the old address,
  // so they are emptied and the Call-ID is reset along with them, before any new REGISTER is
  // scheduled below.
  if (ConfigurationStore::getInt("Client.ClearServiceRouteOnAddressChange", 0) != 0 && identity) {
    SAL_LOG_INFO(getClientLog, "Clearing service route of identity %s", identity->getUri().getAddress(true).c_str());
    identity->setServiceRoutes(SAL::Array<aString>());
    if (SAL::SmartPtr<Registration> registration = getRegistration()) registration->resetCallId(identity);
  }

  // Name server and back-off both belong to the old network. They are reset before the branches
  // below schedule anything, so the next attempt starts with fresh values.
  if (SAL::SmartPtr<SAL::DNSResolver> resolver = SAL::DNSResolver::getInstance()) resolver->resetNameServer();
  if (SAL::SmartPtr<RegRetryPlan> plan = m_retryPlan) plan->reset();

  // A retry was already waiting in one of the two provisioning-related states. It is replaced by
  // provisioning after 3000 ms, however long the old wait still had to run.
  if ((state == CLIENT_REPROVISIONING || state == CLIENT_REGISTERING_VERIFYING) && isTimerArmed("REREGISTER")) {
    m_reRegisterAction = RETRY_PROVISIONING;
    armTimer(m_reRegisterTimer, 3000, RETRY_PROVISIONING);
  }

  if (state == CLIENT_REGISTERING_LOCATING_NETWORK) {
    // The flag is copied out so that the lock is released before rediscoverProxies is called,
    // because that method takes m_discoveryLock itself.
    bool discovering;
    {
      SAL::MutexLock lock(m_discoveryLock);
      discovering = m_domainDiscovery && m_domainDiscovery->isInProgress();
    }
    // A running discovery is left to finish, and without a usable local address none is started,
    // as its queries could not go out.
    if (!discovering && m_stack && isUsable(m_stack->getLocalStackAddress())) rediscoverProxies(true, 0);
  } else if (state == CLIENT_REGISTERING) {
    // The back-off started over with the plan: a REGISTER still waiting for
    // its turn goes out as soon as a pending discovery would.
    if (m_timerManager) m_timerManager->cancel(m_reRegisterTimer);
    retryRegistration(1, RETRY_REGISTER);
  } else if (state >= CLIENT_REGISTERED && state <= CLIENT_RECONNECTING) {
    // Reached for states 256 to 512. CLIENT_REPROVISIONING (1024) lies outside the range and gets
    // no registration retry here.
    setState(CLIENT_RECONNECTING);
    // Full discovery needs both a NAPTR name and the "Ondry" scheme, in any letter case. Otherwise
    // the known proxy is kept: a REGISTER is scheduled after one second and the reconnect timer is
    // armed for 5000 ms beside it.
    if (!ConfigurationStore::getString("DNS.NAPTR", "").isEmpty() &&
        ConfigurationStore::getString("ServiceScheme", "").compareNoCase("Ondry") == 0) {
      SAL_LOG_INFO(getClientLog, "IP address changed; re-discovering proxy");
      if (ConfigurationStore::getInt("Client.ClearDnsCacheOnAddressChange", 0) != 0) {
        SAL_LOG_INFO(getClientLog, "Clearing DNS cache");
        SAL::DNSResolver::clearCaches();
      }
      rediscoverProxies(true, 0);
    } else {
      if (m_timerManager) m_timerManager->cancel(m_reRegisterTimer);
      retryRegistration(1, RETRY_REGISTER);
      armTimer(m_reconnectTimer, 5000, 0);
    }
  }

  // The primary handler is a client-state listener as well.
  if (SAL::SmartPtr<ClientHandler> handler = clientHandler()) handler->onRoutingChange();
  // Notified after state and timers are settled, so a listener that asks the client for its state
  // sees the result of the change.
  m_listeners.notifyAll(&ClientStateListener::onRoutingChange);
}

// Filters an event before treating it as an address change. Without a transport only event 15 has
// an effect; a registered client whose address still holds ignores everything but 20 and 30; a
// client not yet registered goes straight to onIpAddressChanged. What is left moves the client to
// CLIENT_RECONNECTING, and then 30 waits out the operator's delay while the others go on to
// onIpAddressChanged.
void SIPClientImpl::onConnectionEvent(int32_t event, int32_t value) {
  SAL::logTimed(getClientLog, SAL::LOG_INFO, "%s(%d, %d); current state %d", "SIP::SIPClientImpl::onConnectionEvent", event, value,
               getState());
  if (m_stack) m_stack->updateLocalAddress();
  const int32_t state = getState();
  SAL::SmartPtr<SIPTransport> transport = m_stack ? m_stack->getSipTransport(m_stack->getTransport()) : nullptr;

  if (!transport) {
    if (event == 15) {
      SAL_LOG_INFO(getClientLog, "Fetching new DNS servers");
      if (SAL::SmartPtr<SAL::DNSResolver> resolver = SAL::DNSResolver::getInstance()) resolver->resetNameServer();
    }
    SAL_LOG_WARN(getClientLog, "No transport");
    return;
  }

  // A network-initiated de-registration (30) must be acted on even though
  // the local address is still valid: the binding is gone.
  if (transport->isConnected() && state == CLIENT_REGISTERED && event != 20 && event != 30) {
    // Asks for the local address used towards the current proxy. While that address still belongs
    // to the device, the registration made from it stands. Event 20 skips this test, which is how
    // onStackEvent forces a reconnect on an unchanged address.
    const SAL::Host local = transport->getLocal(proxyHost(m_stack->getCurrentProxy()));
    if (!local.isEmpty() && SAL::isLocalAddress(local)) {
      SAL_LOG_INFO(getClientLog, "Local address %s is still valid - no action required", local.toString().c_str());
      return;
    }
  }
  if (state < CLIENT_REGISTERED) {
    onIpAddressChanged(true);
    return;
  }

  m_lastConnectionEvent = event;
  // onDisconnected sends 10 once the proxy connection is lost, so requests pending in dialogs are
  // cancelled before recovery starts. m_stack needs no test here because the transport was
  // obtained from it.
  if (event == 10)
    if (SAL::SmartPtr<DialogManager> dialogs = m_stack->getDialogManager()) dialogs->cancelAllPendingDialogRequests();
  // CLIENT_REPROVISIONING is above this limit and is kept, so an event does not pull the client
  // out of provisioning.
  if (state <= CLIENT_RECONNECTING) setState(CLIENT_RECONNECTING);

  if (event == 30) {
    const int32_t delay = m_operatorSettings.deregRetryDelay;
    SAL_LOG_INFO(getClientLog, "Handling network-initiated deregistration, setting retry for %d seconds", delay);
    // The registration's own timers are cancelled so that no refresh goes out during the
    // operator's delay. Returning before onIpAddressChanged matters as well: its one-second retry
    // would cut the delay short.
    if (SAL::SmartPtr<Registration> registration = getRegistration()) registration->cancelTimers(m_identity);
    retryRegistration(delay, RETRY_REGISTER);
    return;
  }
  onIpAddressChanged(true);
}

void SIPClientImpl::onStackEvent(int event) {
  SAL_LOG_INFO(getClientLog, "Event %d", event);
  switch (event) {
    case 1:
      // Without the setting the event is ignored. With it, 20 is passed on because that event gets
      // past the check for a still valid local address.
      if (getState() == CLIENT_REGISTERED && ConfigurationStore::getInt("Client.ReregisterOn403", 0) != 0)
        onConnectionEvent(20, 1);
      break;
    case 2:
      // False leaves out rebindSockets; disconnectTcpSockets still closes the TCP and TLS
      // connections and binds UDP again.
      onIpAddressChanged(false);
      break;
    case 3:
      onConnectionEvent(20, 1);
      break;
    case 4:
      if (ConfigurationStore::getInt("Client.DisconnectTcpOnEventNoResponse", 0) != 0) disconnectTcpSockets();
      onConnectionEvent(20, 1);
      break;
    case 5:
      onProxyResolved();
      break;
    case 6:
      // The reason is recorded while the sign-in attempt still stands, before SignOut ends it.
      recordSignInFailure(REASON_DNS_FAILURE_A, nullptr);
      SAL_LOG_WARN(getClientLog, "Signing out (%d)", 30);
      SignOut();
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------- transport events

void SIPClientImpl::onUnhandledMessage(MessagePtr message) { (void)message; }

void SIPClientImpl::onDisconnected(SIPTransport* transport, const SAL::Host& remote) {
  if (m_quitStarted.load()) return;
  const int32_t state = getState();
  SAL_LOG_INFO(getClientLog, "State %s (%d)", stateToString(state), state);
  // Re-binding below can close sockets and lead back into this callback, so a nested or parallel
  // call is turned away. Both ways out of the UDP section clear the flag; a path that left it set
  // would block later disconnects for good.
  if (m_handlingDisconnection.exchange(true)) {
    SAL_LOG_DEBUG(getClientLog, "Already handling disconnection");
    return;
  }

  if (transport && transport->getTransportType() == TRANSPORT_UDP) {
    rebindSockets();
    SAL::SmartPtr<SIPTransport> udp = m_stack ? m_stack->getUdpTransport() : nullptr;
    // The fresh UDP socket is tested for a valid local address towards the proxy. If there is
    // none, nothing can be sent, and the failure is handed to the registration logic.
    if (udp && !udp->getLocal(proxyHost(m_stack->getProxy(TRANSPORT_UDP))).isValid()) {
      SAL_LOG_WARN(getClientLog,
                   "After re-binding, local address is not valid; treating as a timeout for normal retry back-off "
                   "mechanism");
      // Status -1 stands for no response, so the retry plan treats this like a REGISTER that was
      // never answered. The flag stays set until onRegistrationFailed has returned.
      MessagePtr response = timeoutResponse();
      onRegistrationFailed(response);
      m_handlingDisconnection.store(false);
      return;
    }
  }
  m_handlingDisconnection.store(false);

  // Covers 100 up to 255, that is, registering and its sub-states. The state was read at entry,
  // before any re-binding.
  if (state >= CLIENT_REGISTERING && state < CLIENT_REGISTERED) {
    SAL_LOG_INFO(getClientLog, "Socket disconnected before registered, treating as a timeout");
    // A REGISTER sent on the proxy's connection is lost with it and counted
    // as timed out here: its own transaction time-out must not count again.
    if (transport && transport->getTransportType() != TRANSPORT_UDP && m_stack) {
      const int kind = m_stack->getTransport();
      SAL::SmartPtr<Registration> registration = getRegistration();
      if (registration && (kind == TRANSPORT_TCP || kind == TRANSPORT_TLS) &&
          isSameHost(remote, proxyHost(m_stack->getProxy(kind))))
        registration->abandonPendingRegister(m_identity);
    }
    MessagePtr response = timeoutResponse();
    onRegistrationFailed(response);
  } else if (state == CLIENT_REGISTERED && m_stack) {
    const int kind = m_stack->getTransport();
    // Once registered, only the loss of the proxy's own TCP or TLS connection matters. Connections
    // to other peers may close without touching the registration, and UDP was dealt with above.
    if ((kind == TRANSPORT_TCP || kind == TRANSPORT_TLS) && isSameHost(remote, proxyHost(m_stack->getProxy(kind)))) {
      SAL_LOG_INFO(getClientLog, "Disconnected from proxy, issuing a re-register");
      // The state has to change before the call: onConnectionEvent ignores event 10 in
      // CLIENT_REGISTERED while the local address is valid, and the re-register would be lost.
      setState(CLIENT_RECONNECTING);
      onConnectionEvent(10, 1);
    }
  }
}

void SIPClientImpl::onTransportConnected(SIPTransport* transport, const SAL::Host& remote, const SAL::Host& local) {
  (void)transport;
  (void)remote;
  (void)local;
  SAL_LOG_INFO(getClientLog, "");
  if (m_quitStarted.load()) return;
  // The exchange takes the request, so a REGISTER held back for a connection goes out once, even
  // if several transports connect in a row.
  if (m_registerWhenConnected.exchange(false)) sendRegisterRequest();
}

void SIPClientImpl::onSslError(const SAL::Host& remote, int error) {
  if (m_quitStarted.load()) return;
  if (!m_stack || m_stack->getTransport() != TRANSPORT_TLS) return;
  // Errors from other TLS peers end here; only the proxy's connection decides about the
  // registration.
  if (!isSameHost(remote, proxyHost(m_stack->getProxy(TRANSPORT_TLS)))) return;
  SAL_LOG_INFO(getClientLog, "SSL error %d while connecting to proxy at address %s", error, remote.toString().c_str());
  const int32_t state = getState();
  // While registering, the error ends sign-in with its own failure reason instead of entering the
  // back-off. From 256 upward it becomes a reconnect after the operator's TLS delay. The
  // sub-states between, such as 110, are left alone.
  if (state == CLIENT_REGISTERING) {
    MessagePtr response = timeoutResponse();
    recordSignInFailure(REASON_REGISTER_SSL_CERT_MISMATCH, response.get());
    SAL_LOG_WARN(getClientLog, "Signing out (%d)", 31);
    SignOut();
  } else if (state >= CLIENT_REGISTERED) {
    setState(CLIENT_RECONNECTING);
    retryRegistration(m_operatorSettings.tlsErrorRetryDelay, RETRY_REGISTER);
  }
}

void SIPClientImpl::onRoutingChanged() {
  SAL::logTimed(getClientLog, SAL::LOG_INFO, "%s()", "SIP::SIPClientImpl::onRoutingChanged");
  // The check itself is left to the timer, 1000 ms later, and does not run inside this callback.
  armTimer(m_checkRoutingTimer, 1000, 0);
}

// ---------------------------------------------------------------- media-session hints

void SIPClientImpl::onMediaSessionEvent(const MediaSessionEvent& event) {
  // Turns a media-session hint into a capability query of the remote party. The switch returns
  // early for hints that add nothing to the cache; whatever leaves it by break reaches the query
  // at the end.
  SAL::SmartPtr<RCS::RcseCapabilities> capabilities = getCapabilities();
  if (!capabilities) return;
  const Uri& remote = event.remoteUri;
  const aString text = remote.getAddress(true);
  switch (event.kind) {
    case MEDIA_EVENT_FT_FAILED:
      SAL_LOG_INFO(getClientLog, "Querying %s after file transfer failed", text.c_str());
      break;
    case MEDIA_EVENT_CALL_FAILED:
    case MEDIA_EVENT_CALL_FAILED_2:
      // On by default. The failed call is noted with the current time before the query is sent.
      if (ConfigurationStore::getInt("MediaSession.Simulate480", 1) != 0)
        capabilities->markFailedCall(remote, 2, SAL::Time::currentTimeMs());
      SAL_LOG_INFO(getClientLog, "Querying %s after voip call failed", text.c_str());
      break;
    case MEDIA_EVENT_REMOTE_ONLINE:
      // A remote already cached with instant messaging counts as online, so the hint is no news.
      // The offline case below mirrors this and returns when the bit is already missing.
      if (capabilities->getCachedCapabilities(remote) & RCS::RcseCapabilities::kCapInstantMessaging) return;
      SAL_LOG_INFO(getClientLog, "Querying %s after suspecting user came online", text.c_str());
      break;
    case MEDIA_EVENT_REMOTE_OFFLINE:
      if (!(capabilities->getCachedCapabilities(remote) & RCS::RcseCapabilities::kCapInstantMessaging)) return;
      SAL_LOG_INFO(getClientLog, "Querying %s after suspecting user went offline", text.c_str());
      break;
    default:
      return;
  }
  capabilities->queryUri(remote, 0);
}

// ---------------------------------------------------------------- secure RTP

bool SIPClientImpl::useSecureRtp() {
  // Read for the log lines only; changing its default here does not alter the decision, which
  // mmtelUseSecureRtp makes below.
  const int32_t setting = ConfigurationStore::getInt("MediaDialog.SRTP", 3);
  const bool tls = m_stack && m_stack->getTransport() == TRANSPORT_TLS;
  // The decision is the media dialogs' own, with the service scheme as the
  // policy of the current access technology.
  SAL::SmartPtr<ServiceSchemeImpl> scheme = m_serviceScheme;
  const bool secure = MediaDialog::mmtelUseSecureRtp(scheme.get(), tls);
  if (secure && !tls)
    SAL_LOG_WARN(getClientLog, "MediaDialog.SRTP:%d SRTP:%d TLS:%d", setting, int(secure), int(tls));
  else
    SAL_LOG_DEBUG(getClientLog, "MediaDialog.SRTP:%d SRTP:%d TLS:%d", setting, int(secure), int(tls));
  return secure;
}

// ---------------------------------------------------------------- technology changes

void SIPClientImpl::onAccessNetworkInfoChanged(const SAL::aString& info) {
  if (m_stack) m_stack->setAccessNetworkInfo(info.c_str());
}

// Replays the current technology as though it had just changed, so that a new scheme's tags,
// transport and capabilities are applied along the usual path.
void SIPClientImpl::onServiceSchemeChanged() {
  SAL::SmartPtr<MobileTech> tracker = m_technologyTracker;
  if (tracker) onMobileTechnologyChanged(tracker->getTechnology(), tracker->isRoaming());
}

// Answers true when the change is to be ignored because the local address stayed the same. With a
// grace of 300, Wi-Fi recorded at 0 s and TECH_NONE reported at 100 s, 100000 ms is within 300000
// ms and the address decides. At 301 s the grace is over, TECH_NONE is recorded and the answer is
// false.
bool SIPClientImpl::filterTechnologyChange(int32_t technology) {
  const int32_t grace = ConfigurationStore::getInt("Client.AddressChange.GracePeriod", 300);
  const int64_t now = m_timerManager ? m_timerManager->now() : SAL::Time::currentTimeMs();
  const int64_t elapsedMs = now - m_lastValidTechnologyMs;
  const uint32_t seconds = uint32_t(elapsedMs / 1000);
  SAL_LOG_DEBUG(getClientLog, "Last valid tech was %d, %u seconds ago, current tech %d", m_lastValidTechnology, seconds,
                technology);
  // Taken before the recorded technology and time are overwritten below, so it measures from the
  // previous technology. The product is computed in 64 bits, which keeps a large configured period
  // from overflowing.
  const bool withinGrace = m_lastValidTechnology != TECH_NONE && elapsedMs <= int64_t(grace) * 1000;
  if (technology != m_lastValidTechnology && technology != TECH_NONE) {
    m_lastValidTechnology = technology;
    m_lastValidTechnologyMs = now;
    // A new technology soon after the last one is checked against the
    // recorded address as well: a move there and back on one address is noise.
    if (!withinGrace) return false;
  } else {
    if (m_lastValidTechnology == TECH_NONE) return false;
    if (!withinGrace) {
      SAL_LOG_WARN(getClientLog, "Technology is TECH_NONE more than %d seconds", grace);
      m_lastValidTechnology = TECH_NONE;
      m_lastValidTechnologyMs = now;
      return false;
    }
  }
  if (!m_stack) return false;
  // The old address is saved before the stack refreshes it, as the comparison needs both. The
  // first time through there is no recorded address, so the change counts as real. The early
  // returns above leave the recorded address untouched.
  const SAL::Host previous = m_recordedLocalAddress;
  m_stack->updateLocalAddress();
  m_recordedLocalAddress = m_stack->getLocalStackAddress();
  const bool unchanged = previous.getType() != SAL::Host::Unknown && !previous.isEmpty() &&
                         isSameHost(previous, m_recordedLocalAddress);
  if (unchanged) {
    SAL_LOG_INFO(getClientLog,
                 "Address unchanged; ignoring this tech change, but checking if address is changed in 5 second");
    // The address may follow the technology with some delay, so ignoring the change now is paired
    // with a second look five seconds later.
    retryRegistration(5, RETRY_REGISTER_IF_ADDRESS_CHANGE);
    return true;
  }
  SAL_LOG_INFO(getClientLog, "Address changed %s => %s", previous.toString().c_str(),
               m_recordedLocalAddress.toString().c_str());
  return false;
}

// Applies a technology in steps that build on each other: service tags, SIP transport, REGISTER
// feature tags, proxy re-discovery, then capabilities and running sessions. An ignored change
// suppresses the re-REGISTER for new feature tags, but tags and capabilities are still updated.
// Without a service scheme only the countries are refreshed.
void SIPClientImpl::onMobileTechnologyChanged(int32_t technology, bool roaming) {
  SAL::logTimed(getClientLog, SAL::LOG_INFO, "%s() tech %d roaming %d", "SIP::SIPClientImpl::onMobileTechnologyChanged", technology,
               int(roaming));
  onSimOrCarrierChanged();
  if (SAL::SmartPtr<ProxyProvider> provider = ProxyProvider::getInstance()) provider->reserved();

  SAL::SmartPtr<ServiceSchemeImpl> scheme = m_serviceScheme;
  if (!scheme) return;
  const aString schemeName = scheme->getSchemeName();
  SAL::Array<aString> tags;
  scheme->getServiceTags(technology, tags);

  if (schemeName == "Carrabel") {
    int32_t voip = ConfigurationStore::getInt("Ravlin.enableVoIP", 0);
    int32_t vcoip = ConfigurationStore::getInt("Ravlin.enableVCoIP", 0);
    // A setting of 2 allows the service on Wi-Fi only. On another technology it becomes 0 and the
    // matching tags are removed below; on Wi-Fi it stays 2 and they are kept.
    if (voip == 2 && technology != TECH_WIFI) voip = 0;
    if (vcoip == 2 && technology != TECH_WIFI) vcoip = 0;
    if (voip == 0) removeTag(tags, kMmtelTag);
    if (vcoip == 0) {
      removeTag(tags, "video");
      removeTag(tags, kMmtelVideoTag);
    }
  }

  bool ignored = false;
  bool transportChanged = false;
  SAL::SmartPtr<TransactionManager> transactions = m_stack ? m_stack->getTransactionManager() : nullptr;
  if (transactions) {
    const int current = transactions->getTransportType();
    int wanted = current;
    const bool wifi = technology == TECH_WIFI;
    const char* omaPath =
        wifi ? "APPLICATION/OTHER/transportProto/wifiSignalling" : "APPLICATION/OTHER/transportProto/psSignalling";
    const aString oma = m_configuration ? m_configuration->getString(omaPath, "") : aString();
    // "Proxy.Transport.Force" wins over the provisioned value for this kind of access. If both are
    // empty, the current transport is kept.
    const aString forced = ConfigurationStore::getString("Proxy.Transport.Force", oma.c_str());
    if (!forced.isEmpty()) {
      if (wifi)
        SAL_LOG_INFO(getClientLog, "Using Transport.Wifi %s", forced.c_str());
      else
        SAL_LOG_INFO(getClientLog, "Using Transport.Cellular %s", forced.c_str());
      // The comparison is exact, and a text other than these two selects UDP.
      wanted = forced == "SIPoTCP" ? TRANSPORT_TCP : forced == "SIPoTLS" ? TRANSPORT_TLS : TRANSPORT_UDP;
    }
    if (ConfigurationStore::getInt("Client.IgnoreTechChangeWithoutAddressChange", 1) != 0)
      ignored = filterTechnologyChange(technology);
    // The transport is switched even when the filter has just ignored the technology change; that
    // combination is passed to rediscoverProxies further down.
    if (wanted != current) {
      transportChanged = true;
      transactions->setTransportType(wanted);
      SAL_LOG_INFO(getClientLog, "Technology requires SIP using %s", transportKindName(wanted));
      if (ConfigurationStore::getInt("Client.ClearServiceRouteOnAddressChange", 0) != 0) {
        SAL::SmartPtr<SIPStackIdentity> identity = m_stack->getDefaultIdentity();
        if (!identity) {
          SAL_LOG_WARN(getClientLog, "No default identity");
        } else {
          SAL_LOG_INFO(getClientLog, "Clearing service routes (transport changed)");
          identity->setServiceRoutes(SAL::Array<aString>());
        }
      }
    }
  }

  if (SAL::SmartPtr<Registration> registration = getRegistration()) {
    if (technology == TECH_NONE && ConfigurationStore::getInt("Client.RegisterInTechNONE", 0) == 0) {
      SAL_LOG_ERROR(getClientLog, "Refusing to update feature tags or schedule re-REGISTER because tech is NONE");
    } else {
      scheme->onMobileTechnologyChanged(technology, roaming);
      aString featureTags;
      scheme->getRegisterFeatureTags(featureTags);
      if (featureTags != registration->getFeatureTags()) {
        SAL_LOG_INFO(getClientLog, "Feature tags changed; re-REGISTER will be needed");
        // Stored even for an ignored change, so the next REGISTER carries the new tags whenever it
        // is sent. Otherwise the Call-ID is reset first and a REGISTER is scheduled, since the
        // registrar learns of the tags through it.
        registration->setFeatureTags(featureTags.c_str());
        if (ignored) {
          SAL_LOG_WARN(getClientLog, "Ignoring this tech change without an IP address change");
        } else if (SAL::SmartPtr<SIPStackIdentity> identity = m_identity) {
          registration->resetCallId(identity);
          retryRegistration(-1, RETRY_REGISTER);
        }
      }
    }
  }

  const int32_t state = getState();
  if (state >= CLIENT_REGISTERED && state <= CLIENT_RECONNECTING && m_stack) {
    m_stack->updateLocalAddress();
    const SAL::Host current = m_stack->getLocalStackAddress();
    SAL_LOG_INFO(getClientLog, "IP address: %s => %s", m_lastKnownAddress.toString().c_str(),
                 current.toString().c_str());
    m_lastKnownAddress = current;
    // The value is 1 only when the transport changed although the technology change was ignored.
    // rediscoverProxies then does not schedule a re-REGISTER of its own.
    rediscoverProxies(false, transportChanged && ignored ? 1 : 0);
  }

  SAL::SmartPtr<RCS::RcseCapabilities> capabilities = getCapabilities();
  SAL::SmartPtr<RCS::OptionsManagerImpl> options = optionsManager();
  if (!capabilities) return;
  SAL::Array<aString> oldTags;
  // The old tags must be fetched before setMyCapabilities replaces them, because the masks below
  // compare the two sets.
  capabilities->getMyCapabilities(oldTags);
  capabilities->setMyCapabilities(tags);
  const uint32_t oldMask = options ? options->capsFromTags(oldTags) : 0;
  const uint32_t newMask = options ? options->capsFromTags(tags) : 0;
  // Holds only capabilities that were lost, while changed below also holds those gained. From 0x38
  // to 0x18 both are 0x20; going back, removed is 0 and changed is 0x20 again.
  const uint32_t removed = oldMask & ~newMask;
  SAL_LOG_DEBUG(getClientLog, "%s: %s  (0x%08x => 0x%08x)", ServiceSchemeImpl::technologyName(technology),
                ServiceSchemeImpl::capsToString(newMask).c_str(), oldMask, newMask);

  const uint32_t changed = oldMask ^ newMask;
  SAL::Array<Uri> remotes;
  SAL::SmartPtr<MediaSessionTrackerImpl> tracker = MediaSessionTrackerImpl::getInstance();
  // Bit 0x20 concerns the remotes of file transfers, and either bit of 0x18 those of shares. These
  // parties are in a session with us, so they are queried again when the matching capability
  // changes.
  if (changed & 0x20) tracker->getSessionUris(MEDIA_SESSION_FILE_TRANSFER, remotes);
  if (changed & 0x18) {
    SAL::Array<Uri> shares;
    tracker->getSessionUris(MEDIA_SESSION_SHARE, shares);
    for (int i = 0; i < shares.size(); ++i) {
      bool known = false;
      // A remote already listed, for example from a file transfer, is not added a second time for
      // its share.
      for (int j = 0; j < remotes.size() && !known; ++j) known = remotes[j] == shares[i];
      if (!known) remotes.add(shares[i]);
    }
  }
  const int64_t now = SAL::Time::currentTimeMs();
  for (int i = 0; i < remotes.size(); ++i) capabilities->queryUriDeferred(remotes[i], now);

  // When nothing is lost, a disconnect still pending from an earlier change is called off.
  // Otherwise the lost bits travel as the timer's argument, leaving sessions 5000 ms before it
  // fires.
  if (removed == 0) {
    if (m_timerManager) m_timerManager->cancel(m_sessionDisconnectTimer);
  } else {
    armTimer(m_sessionDisconnectTimer, 5000, intptr_t(removed));
  }
}

// ---------------------------------------------------------------- proxy re-discovery

void SIPClientImpl::rediscoverProxies(bool unconditionally, int32_t value) {
  const bool ignoreWithoutAddressChange = value != 0;
  if (ConfigurationStore::getString("DNS.NAPTR", "").isEmpty()) {
    SAL_LOG_WARN(getClientLog, "Not re-discovering proxies because no NAPTR address is set");
    return;
  }
  // The choice is made under m_discoveryLock and kept as an outcome, which the switch at the end
  // carries out after the lock is released. State changes and timers therefore stay outside it.
  // DISCOVER is the default, so an unconditional call skips all the checks.
  enum Outcome { DISCOVER, CHECK_ADDRESS, RECONNECT_ONLY, RECONNECT_AND_RETRY, NOTHING };
  Outcome outcome = DISCOVER;
  uint32_t delayMs = 0;
  SAL::Host current;
  // Read before the discovery lock: the timer manager's lock is never taken under it.
  const bool discoveryTimerArmed = isTimerArmed("DOMAIN_DISCOVERY");
  {
    SAL::MutexLock lock(m_discoveryLock);
    SAL::SmartPtr<MobileTech> trackerRef = m_technologyTracker;
    const int32_t technology = trackerRef ? trackerRef->getTechnology() : TECH_NONE;
    if (m_stack) {
      m_stack->updateLocalAddress();
      current = m_stack->getLocalStackAddress();
    }
    SAL_LOG_INFO(getClientLog, "unconditionally=%d", int(unconditionally));
    SAL_LOG_INFO(getClientLog, "Last DNS: Tech %d, address %s", m_lastTechnology, m_lastDnsAddress.toString().c_str());
    SAL_LOG_INFO(getClientLog, "Current: Tech %d, address %s", technology, current.toString().c_str());

    if (!unconditionally) {
      // Going from an unusable address to a usable one counts as the same address: there was
      // nothing before that could have changed.
      const bool sameAddress =
          current == m_lastDnsAddress || (!isUsable(m_lastDnsAddress) && isUsable(current));
      if (isPacketCellular(m_lastTechnology) && isPacketCellular(technology)) {
        // Recorded even though no discovery follows, so that the next change is compared with the
        // technology really in use. A move from 20 to 30 on one address ends as an address check
        // with 30 remembered.
        m_lastTechnology = technology;
        if (sameAddress) {
          SAL_LOG_WARN(getClientLog,
                       "Technology change between different packet type, set a timer to check if address changed "
                       "instead");
          outcome = CHECK_ADDRESS;
        }
      } else if (m_lastTechnology == technology) {
        if (sameAddress) {
          SAL_LOG_WARN(getClientLog, "Technology unchanged; set a timer to check if address changed instead");
          outcome = CHECK_ADDRESS;
        }
      } else if (m_lastTechnology != TECH_NONE) {
        // Only a move away from a known technology to one of another kind is delayed, by 2500 ms
        // unless configured. After TECH_NONE discovery starts at once.
        delayMs = uint32_t(ConfigurationStore::getInt("Client.MobileTechDiscoveryDelay", 2500));
      }

      if (outcome == DISCOVER) {
        const bool rediscover = ConfigurationStore::getInt("Client.RediscoverOnTechChange", 0) != 0 ||
                                ConfigurationStore::getString("ServiceScheme", "").compareNoCase("Ondry") == 0;
        if (technology == TECH_NONE && ConfigurationStore::getInt("Client.RegisterInTechNONE", 1) == 0) {
          if (rediscover)
            SAL_LOG_WARN(getClientLog,
                         "Refusing to re-discover proxies because tech is NONE; setting RECONNECTING state instead");
          else
            SAL_LOG_WARN(getClientLog,
                         "Not scheduling re-discovery or re-registration in tech NONE; setting RECONNECTING state "
                         "instead");
          outcome = RECONNECT_ONLY;
        } else if (rediscover) {
          SAL_LOG_INFO(getClientLog, "Technology changed; re-discovering proxy");
          // A delayed discovery exists only as an armed timer, so the timer counts as well.
          // Without it, a repeated event for the same technology would restart the delay.
          const bool underWay = (m_domainDiscovery && m_domainDiscovery->isInProgress()) || discoveryTimerArmed;
          if (m_lastTechnology == technology && underWay) {
            SAL_LOG_WARN(getClientLog, "Domain discovery already under way for tech %d", technology);
            outcome = NOTHING;
          }
        } else {
          SAL_LOG_WARN(getClientLog, "Address changed %s => %s, schedule re-registration instead",
                       m_lastDnsAddress.toString().c_str(), current.toString().c_str());
          outcome = RECONNECT_AND_RETRY;
        }
      }
    }

    if (outcome == DISCOVER) {
      // Technology and address are noted as those of the latest discovery before it begins; later
      // calls compare against them to decide whether another is needed.
      m_lastTechnology = technology;
      m_lastDnsAddress = m_stack ? m_stack->getLocalStackAddress() : SAL::Host();
      if (SAL::SmartPtr<SAL::DNSResolver> resolver = SAL::DNSResolver::getInstance()) resolver->resetNameServer();
      SAL::dns::Cache::instance().dropExpired();
      SAL::DnsCache::instance().removeExpiredEntries();
      if (m_stack) m_stack->clearProxies();
      if (m_domainDiscovery) {
        SAL::logTimed(getClientLog, SAL::LOG_INFO, "(%s): Releasing old domain discovery", "SIP::SIPClientImpl::rediscoverProxies");
        // The client leaves the old discovery before stopping it, so that a late result or a
        // report of the stop cannot be taken for one from the new discovery.
        m_domainDiscovery->removeHandler(this);
        m_domainDiscovery->stop();
        m_domainDiscovery.clear();
      }
      SAL_LOG_INFO(getClientLog, "Starting P-CSCF discovery");
    }
  }

  switch (outcome) {
    case CHECK_ADDRESS:
      retryRegistration(-1, RETRY_REGISTER_IF_ADDRESS_CHANGE);
      break;
    case RECONNECT_ONLY:
      setState(CLIENT_RECONNECTING);
      break;
    case RECONNECT_AND_RETRY:
      setState(CLIENT_RECONNECTING);
      if (!ignoreWithoutAddressChange)
        retryRegistration(-1, RETRY_REGISTER);
      else
        SAL_LOG_WARN(getClientLog, "Ignoring this tech change without an IP address change");
      break;
    case DISCOVER:
      // A client not yet registered goes back to locating the network. A registered one becomes
      // CLIENT_RECONNECTING (512), which is not below 256 and so does not count as unregistered.
      setState(getState() < CLIENT_REGISTERED ? CLIENT_REGISTERING_LOCATING_NETWORK : CLIENT_RECONNECTING);
      performPcscfDiscovery(delayMs);
      break;
    case NOTHING:
      break;
  }
}

}  // namespace SIP
