// REGISTER outcomes and the registration operations of the client: a success
// moves the client to Registered and tells the enablers and the phone side; a
// failure goes to the retry plan, whose answer is carried out here.
#include "Enablers/Client/impl/SIPClientImpl.h"

#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Device.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "SIP/Types/StatusCode.h"

// Turns the outcome of each REGISTER into the next client state. A success, after the timers are
// cancelled and the listeners told, is read by the state it arrives in: own bindings follow
// removed ones, a registration is completed, or a sign-out ends. A failure is put to the retry
// plan, and the action it returns is scheduled through retryRegistration(), carried out as a
// fallback to the IMSI identity, or ends in Unregistered. The operations further down all come
// back to sendRegisterRequest() or to the Registration object, with m_identity as the key.
SAL_LOG_CHANNEL(getClientLog, "sip.ua.client")

using SAL::ConfigurationStore;

namespace SIP {

namespace {

const char* const kReRegister = "SIP::SIPClientImpl::reRegister";

// The capabilities an IMSI-identity fallback stops advertising on a VoLTE
// scheme: VOIP/VIDEO, VOIP/VOICE and RCS.
constexpr uint32_t kFallbackRemovedCaps = 0x3800;
// The telephony value that makes REGISTER carry +g.gsma.rcs.telephony="cs".
constexpr uint32_t kTelephonyCs = 1;

// A line without the usual "(): " after the function name.
aString identityText(const SAL::SmartPtr<SIPStackIdentity>& identity) {
  return identity ? identity->getUri().getAddress(true) : aString("(none)");
}

// -1 stands for "no response at all". onProxyResolved() and onResolveFailure() pass an empty
// message on purpose, so that a failed discovery is handled as a timeout.
int statusOf(const MessagePtr& response) { return response ? response->getStatusCode() : -1; }

}  // namespace

// A result that belongs to a request sent from another identity than the
// current one (the identity was replaced meanwhile) is stale.
bool SIPClientImpl::isStaleRegistrationResult(const MessagePtr& response) {
  // Without a response or an identity on it there is nothing to compare, so the result counts as
  // current. A timeout is therefore never dropped as stale.
  if (!response) return false;
  SAL::SmartPtr<SIPStackIdentity> from = response->getIdentity();
  if (!from) return false;
  SAL::SmartPtr<SIPStackIdentity> current = m_identity;
  // Either the same object or an equal identity will do. With no current identity, a result that
  // names one is stale.
  if (current && (current.get() == from.get() || current->isSameIdentity(from))) return false;
  SAL_LOG_INFO(getClientLog, "Ignoring result for %s (current identity %s)", identityText(from).c_str(),
               identityText(current).c_str());
  return true;
}

// ---------------------------------------------------------------- outcomes

void SIPClientImpl::onRegistrationSuccessful(MessagePtr& response, int expires) {
  SAL_LOG_INFO(getClientLog, "%s expires=%d", identityText(m_identity).c_str(), expires);
  if (isStaleRegistrationResult(response)) return;

  // A pending retry or connection timeout must not fire after the success. This happens before the
  // listeners are told, so a timer they start is not cancelled by these lines.
  if (m_timerManager) {
    m_timerManager->cancel(m_reRegisterTimer);
    m_timerManager->cancel(m_reconnectTimer);
    m_timerManager->cancel(m_reconnectTimeoutTimer);
  }

  // Told for every success that is not stale, whatever the state: a refused binding with expires
  // 0, the removal of other bindings and a completed de-registration all pass here too.
  m_listeners.notifyAll(&ClientStateListener::onRegistrationSuccessful, int32_t(expires), int32_t(0));
  if (SAL::SmartPtr<ClientHandler> handler = clientHandler()) handler->onRegistrationSuccessful(expires, 0);

  // Numbers format into the home domain once it is known.
  if (SAL::SmartPtr<UriFormatterImpl> formatter = getUriFormatter()) {
    SAL::SmartPtr<SIPStackIdentity> identity = m_identity;
    // Only a placeholder is replaced; a domain that was already set stays.
    if (identity && formatter->hasDomainPlaceholder()) formatter->setDomain(identity->getUri().getHost().c_str());
  }

  const int32_t state = getState();
  if (state == CLIENT_REGISTERING_REMOVING_BINDINGS) {
    // The other bindings are gone: now the own one.
    setState(CLIENT_REGISTERING);
    // With the state now Registering, sendRegisterRequest() takes its Register() branch and not
    // UnregisterAll(), so the removal does not repeat itself.
    sendRegisterRequest();
    return;
  }
  if (state >= CLIENT_REGISTERING) {
    // The server accepted the request but holds no binding. A registered client goes to
    // Reconnecting first, while one still in Registering stays there; both states are accepted by
    // retryRegistration(), which tries again after 10 seconds.
    if (expires == 0 && state <= CLIENT_RECONNECTING) {
      if (state >= CLIENT_REGISTERED) setState(CLIENT_RECONNECTING);
      SAL_LOG_INFO(getClientLog, "Got expires=0, considering this a failed registration and retrying");
      retryRegistration(10, RETRY_REGISTER);
      return;
    }
    SAL_LOG_INFO(getClientLog, "Registration successful");
    // Kept from the first success only; a later recovery from Reconnecting leaves the stored
    // response alone.
    if (state < CLIENT_REGISTERED) m_registrationResponse = response;
    if (state > CLIENT_REGISTERED) {
      if (m_timerManager) {
        m_timerManager->cancel(m_reconnectTimer);
        m_timerManager->cancel(m_reconnectTimeoutTimer);
      }
      // Past Registered, only Reconnecting may return to Registered. In another state the answer
      // is logged and neither the state nor the retry plan changes.
      if (state != CLIENT_RECONNECTING) {
        SAL_LOG_WARN(getClientLog, "Wrong state %d", state);
        return;
      }
    }
    setState(CLIENT_REGISTERED);
    if (m_retryPlan) m_retryPlan->onRegistrationSuccessful(response);
    return;
  }

  if (state == CLIENT_UNREGISTERING_WAIT_ENABLERS && expires > 0) {
    // No de-registration has been sent yet: this answers a REGISTER sent
    // while registered. The sign-out goes on and removes the binding.
    SAL_LOG_INFO(getClientLog, "Registration answered while signing out; the de-registration follows");
    return;
  }
  // Below Registering: the de-registration completed.
  SAL_LOG_INFO(getClientLog, "De-registration successful");
  // The state changes before the recorded failure is reported, so the handler hears of it when the
  // client is already Unregistered. With no handler the pending flag stays set for a later report.
  setState(CLIENT_UNREGISTERED);
  if (m_signInFailurePending) {
    if (SAL::SmartPtr<ClientHandler> handler = clientHandler()) {
      // Reported once: a later sign-out from Unregistered tells nothing more.
      m_signInFailurePending = false;
      SAL_LOG_INFO(getClientLog, "Calling onSignInFailed with reason=0x%x", unsigned(m_signInFailureReason));
      handler->onSignInFailed(CLIENT_UNREGISTERED, m_signInFailureReason, m_signInFailureResponse);
    }
  }
}

void SIPClientImpl::onRegistrationBindings(SAL::Array<RegistrationBinding>& bindings) {
  SAL_LOG_INFO(getClientLog, "%d contacts", int(bindings.size()));
  m_listeners.notifyAll(&ClientStateListener::onRegistrationBindings, bindings);
  if (SAL::SmartPtr<ClientHandler> handler = clientHandler()) handler->onRegistrationBindings(bindings);
}

bool SIPClientImpl::onRegistrationFailed(MessagePtr& response) {
  if (isStaleRegistrationResult(response)) return false;

  const int32_t state = getState();
  switch (state) {
    // The de-registration failed, but the sign-out ends all the same: the timer carries
    // Unregistered as its argument and is due after 5 ms, so the state does not change inside this
    // call.
    case CLIENT_UNREGISTERING:
      SAL_LOG_WARN(getClientLog, "Deferred transition to STATE_UNREGISTERED");
      armTimer(m_setStateTimer, 5, CLIENT_UNREGISTERED);
      return false;
    case CLIENT_REGISTERING:
    case CLIENT_REGISTERING_REMOVING_BINDINGS:
    case CLIENT_REGISTERED:
    case CLIENT_RECONNECTING:
    case CLIENT_REPROVISIONING:
      break;
    default:
      SAL_LOG_WARN(getClientLog, "Not handled in state %d", state);
      return true;
  }

  const int status = statusOf(response);
  // The server's own phrase is preferred; an empty one, or no response, falls back to the standard
  // text for the status.
  const aString reasonText = response && !response->getReasonPhrase().isEmpty()
                                 ? response->getReasonPhrase()
                                 : aString(StatusCode::getReasonPhrase(status));
  SAL_LOG_WARN(getClientLog, "Registration failed: [%d %s]", status, reasonText.c_str());

  if (state == CLIENT_REGISTERING_REMOVING_BINDINGS) {
    // Removing the other bindings failed: register the own one all the same.
    setState(CLIENT_REGISTERING);
    sendRegisterRequest();
    return true;
  }

  // Without a retry plan every failure ends the sign-in.
  RegRetryResult result;
  if (m_retryPlan) {
    m_retryPlan->onRegistrationFailed(state, response, result);
  } else {
    result.action = RETRY_SIGN_OUT;
  }

  if (result.action != RETRY_SIGN_OUT) {
    if (state == CLIENT_REGISTERING) {
      if (SAL::SmartPtr<ClientHandler> handler = clientHandler())
        handler->onSignInTimingOut(CLIENT_REGISTERING, ACTIVITY_REGISTER_TIMEOUT);
    }
    // No answer came, so the connection itself is in doubt. The sockets are rebuilt before the
    // retry is scheduled below. If there is no complete local address, nothing is scheduled and
    // the method returns early, leaving the next attempt to a connection event.
    if (status == -1) {
      SAL::Host local;
      if (m_stack) {
        m_stack->updateLocalAddress();
        local = m_stack->getLocalStackAddress();
      }
      if (!local.isComplete()) {
        SAL_LOG_WARN(getClientLog,
                     "Registration failed and we have no local address - we'll wait for a connection event");
        return true;
      }
      SAL_LOG_WARN(getClientLog, "Registration is timing out: reconnecting sockets");
      disconnectTcpSockets();
      rebindSockets();
    }
  }

  int32_t reason = REASON_REGISTER_FAILED;
  // Re-provisioning that cannot be done becomes a sign-out with a reason of its own. This check
  // also guarantees that m_provisioning is set when the RETRY_PROVISIONING case below uses it.
  if (result.action == RETRY_PROVISIONING && (!m_provisioning || m_provisioning->canReprovision() == 0)) {
    SAL_LOG_INFO(getClientLog, "Can't re-provision in this configuration");
    result.action = RETRY_SIGN_OUT;
    reason = REASON_REGISTER_UNAUTHORIZED;
  }

  SAL_LOG_INFO(getClientLog, "RegRetryResult delay=%d action=%s", result.delay, retryActionToString(result.action));
  switch (result.action) {
    case RETRY_DO_NOTHING:
      break;
    case RETRY_DNS_DISCOVERY:
      // A client that had been registered waits for the retry in Reconnecting; one that never was
      // stays in Registering.
      if (state >= CLIENT_REGISTERED) setState(CLIENT_RECONNECTING);
      retryRegistration(result.delay, RETRY_DNS_DISCOVERY);
      break;
    case RETRY_PROVISIONING:
      SAL_LOG_WARN(getClientLog,
                   "Marking these credentials as failed (%d response) - retriggering provision validation", status);
      // A 401, or a failure before the first registration, condemns the credentials themselves.
      // Otherwise only the current document is expired. For example, a 403 in Registering marks
      // the credentials as failed, a 403 in Registered expires the document.
      if (status == 401 || state < CLIENT_REGISTERED)
        m_provisioning->onCredentialsFailed();
      else
        m_provisioning->expireCurrentDocument();
      if (SAL::SmartPtr<Registration> registration = getRegistration()) registration->resetCallId(m_identity);
      // In these two states retryRegistration() accepts RETRY_PROVISIONING and no other action, so
      // the action passed next must stay this one.
      setState(state < CLIENT_REGISTERED ? CLIENT_REGISTERING_VERIFYING : CLIENT_REPROVISIONING);
      retryRegistration(result.delay, RETRY_PROVISIONING);
      break;
    case RETRY_INITIAL_REGISTRATION:
      // A new Call-ID is all that sets this case apart from RETRY_REGISTER; the rest is shared
      // through the fall-through.
      if (SAL::SmartPtr<Registration> registration = getRegistration()) registration->resetCallId(m_identity);
      [[fallthrough]];
    case RETRY_REGISTER:
      if (state >= CLIENT_REGISTERED) setState(CLIENT_RECONNECTING);
      retryRegistration(result.delay, RETRY_REGISTER);
      break;
    case RETRY_SIGN_OUT: {
      const SimpleMessage failure = response ? SimpleMessage(*response) : SimpleMessage();
      SAL::SmartPtr<ClientHandler> handler = clientHandler();
      // The setting picks the order the handler sees. By default the state is Unregistered when
      // onSignInFailed() is called; with a non-zero setting the handler is called first and gets
      // the state from before the change.
      if (ConfigurationStore::getInt("Client.FailMessageBeforeStateChange", 0) != 0) {
        if (handler) handler->onSignInFailed(getState(), reason, failure);
        setState(CLIENT_UNREGISTERED);
      } else {
        setState(CLIENT_UNREGISTERED);
        if (handler) handler->onSignInFailed(getState(), reason, failure);
      }
      if (!handler) SAL_LOG_WARN(getClientLog, "No ClientHandler defined");
      return false;
    }
    case RETRY_WITH_FALLBACK_IDENTITY:
      fallBackToImsiIdentity(result.delay);
      break;
    default:
      SAL_LOG_ERROR(getClientLog, "Unsupported action code=%d", result.action);
      break;
  }
  return true;
}

// Starts over under an identity built from the SIM. The order matters: the old registration is
// removed while the identity still has its old URI, and the new retry is scheduled last, since
// removeAll() would cancel it.
void SIPClientImpl::fallBackToImsiIdentity(int32_t delaySeconds) {
  setState(CLIENT_REGISTERING);
  // A fresh start: nothing of the old identity's attempts may fire or answer.
  if (m_timerManager) m_timerManager->removeAll(this);
  if (m_stack)
    if (SAL::SmartPtr<TransactionManager> transactions = m_stack->getTransactionManager())
      transactions->cancelAll(nullptr);
  SAL::SmartPtr<SIPStackIdentity> identity = m_identity;
  SAL::SmartPtr<Registration> registration = getRegistration();
  if (registration && identity) registration->removeRegistration(identity);
  if (m_subscriptionManager) m_subscriptionManager->reset();

  const aString scheme = ConfigurationStore::getString("ServiceScheme", "");
  // Matches by prefix and without regard to case, so longer scheme names that start this way are
  // included. Other schemes keep their capabilities.
  if (scheme.startsWithNoCase("VoLTE201") && m_serviceScheme) {
    m_serviceScheme->setTelephonySupport(kTelephonyCs);
    m_serviceScheme->modifyAdvertisedCaps(0xffffffffu, kFallbackRemovedCaps, 0);
  }

  if (identity) {
    const Uri imsiUri = buildImsiIdentity();
    SAL_LOG_INFO(getClientLog, "Switching identity %s => %s", identityText(identity).c_str(),
                 imsiUri.getAddress(true).c_str());
    // The identity object is changed in place, so every holder of the pointer, m_identity
    // included, sees the new URI.
    identity->resetIdentity(imsiUri);
    if (m_stack) {
      // Requests for the new URI find the identity, and it is the default one.
      m_stack->addIdentity(identity);
      m_stack->setDefaultIdentityUri(imsiUri);
    }
  }
  m_listeners.notifyAll(&ClientStateListener::onRegistrationFailed);
  // The state set at the top lets this pass the state check there. A delay of 0 becomes 1 second.
  retryRegistration(delaySeconds, RETRY_REGISTER);
}

void SIPClientImpl::onRegistrationUpdated() { SAL::logTimed(getClientLog, SAL::LOG_INFO, "%s", "SIP::SIPClientImpl::onRegistrationUpdated"); }

void SIPClientImpl::onRegistrationRefreshed(MessagePtr& response, int expires) {
  (void)expires;
  SAL::logTimed(getClientLog, SAL::LOG_INFO, "%s", "SIP::SIPClientImpl::onRegistrationRefreshed");
  if (m_timerManager) {
    m_timerManager->cancel(m_reconnectTimer);
    m_timerManager->cancel(m_reconnectTimeoutTimer);
  }
  const int32_t state = getState();
  // Only these two states move to Registered. A refresh answered during a sign-out must not bring
  // the client back.
  if (state == CLIENT_RECONNECTING || state == CLIENT_REGISTERING) setState(CLIENT_REGISTERED);
  // The plan hears of every REGISTER that succeeded. A refresh that timed out
  // leaves the registration refreshing, so the REGISTER that recovers the
  // binding after it is reported here and not as a new registration.
  if (m_retryPlan) m_retryPlan->onRegistrationSuccessful(response);
}

// ---------------------------------------------------------------- operations

void SIPClientImpl::refreshRegistration() {
  const int32_t state = getState();
  if (state < CLIENT_REGISTERED || state > CLIENT_RECONNECTING) {
    SAL_LOG_WARN(getClientLog, "Can't refresh registration from state %d", state);
    return;
  }
  SAL_LOG_INFO(getClientLog, "");
  reRegister(false);
}

void SIPClientImpl::initialRegistration() {
  const int32_t state = getState();
  if (state < CLIENT_REGISTERED || state > CLIENT_RECONNECTING) {
    SAL_LOG_WARN(getClientLog, "Can't perform initial registration from state %d", state);
    return;
  }
  SAL_LOG_INFO(getClientLog, "");
  reRegister(true);
}

// Ends in a REGISTER whether or not the registration is known. The Call-ID is reset only when an
// entry for the identity exists; an unknown one has none to replace.
void SIPClientImpl::reRegister(bool newCallId) {
  if (getState() < CLIENT_REGISTERED) setState(CLIENT_REGISTERING);
  SAL::SmartPtr<SIPStackIdentity> identity = m_identity;
  Registration::InfoPtr info;
  SAL::SmartPtr<Registration> registration = getRegistration();
  if (registration && identity) info = registration->getInfo(identity);
  SAL::Logger* logger = getClientLog(SAL::LOG_INFO);
  if (info) {
    if (logger) logger->log(SAL::LOG_INFO, "%s(newCallId=%d)", kReRegister, int(newCallId));
    // A non-null info came from registration, so the pointer is valid here.
    if (newCallId) registration->resetCallId(identity);
  } else if (logger) {
    logger->log(SAL::LOG_INFO, "%s(newCallId=%d): Registration for %s not found, sending new REGISTER", kReRegister,
                int(newCallId), identityText(identity).c_str());
  }
  sendRegisterRequest();
}

// Sends nothing: the refresh timers stop and the client is Unregistered at once, while the server
// is not asked to remove a binding. SignIn() uses it to cut short a sign-out that is still
// running.
void SIPClientImpl::abandonRegistration() {
  SAL_LOG_INFO(getClientLog, "");
  SAL::SmartPtr<SIPStackIdentity> identity = m_identity;
  SAL::SmartPtr<Registration> registration = getRegistration();
  if (registration && identity) registration->cancelTimers(identity);
  setState(CLIENT_UNREGISTERED);
}

void SIPClientImpl::unregisterContacts(const SAL::SmartPtr<SIPStackIdentity>& identity,
                                       const SAL::Array<Uri>& contacts) {
  SAL::SmartPtr<Registration> registration = getRegistration();
  if (!registration || !identity || contacts.size() == 0) return;
  // Contacts are removed only under an identity that has a registration entry; otherwise the call
  // does nothing.
  if (!registration->getInfo(identity)) return;
  for (int i = 0; i < contacts.size(); ++i) registration->UnregisterContact(identity, contacts[i]);
}

void SIPClientImpl::onEuaAccepted() {
  SAL::logTimed(getClientLog, SAL::LOG_INFO, "%s()", "SIP::SIPClientImpl::onEuaAccepted");
  if (m_provisioning) m_provisioning->onEuaAccepted();
}

void SIPClientImpl::onEuaRejected() {
  SAL::logTimed(getClientLog, SAL::LOG_INFO, "%s()", "SIP::SIPClientImpl::onEuaRejected");
  if (m_provisioning) m_provisioning->onEuaRejected();
}

// sip:<IMSI>@ims.mnc<MNC>.mcc<MCC>.3gppnetwork.org: the temporary public user
// identity of the home network, the MNC padded to three digits. The
// provisioning document's early-IMS identity is built here too.
Uri SIPClientImpl::buildImsiIdentity() {
  const aString imsi = SAL::Device::getIMSI();
  const aString mccMnc = SAL::Device::getMccMnc();
  // The first three digits are the country code and the rest the network code. "00101" gives mcc
  // "001" and mnc "01", which the loop pads to "001"; "310410" gives "310" and "410". With three
  // digits or fewer, mnc is empty and ends up as "000".
  const aString mcc = mccMnc.left(3);
  aString mnc = mccMnc.getLength() > 3 ? mccMnc.mid(3) : aString();
  while (mnc.getLength() < 3) mnc.insert(0, '0');
  const aString text =
      aString::formatted("sip:%s@ims.mnc%s.mcc%s.3gppnetwork.org", imsi.c_str(), mnc.c_str(), mcc.c_str());
  Uri uri;
  // A text that does not parse is only logged, and the Uri is returned whatever parse() left in
  // it. An empty IMSI is not checked for beforehand.
  if (!uri.parse(text)) SAL_LOG_WARN(getClientLog, "Invalid identity '%s'", text.c_str());
  return uri;
}

}  // namespace SIP
