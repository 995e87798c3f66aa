// The auto-configuration state machine: binding to the client, the state
// derived from the stored configuration, first-time provisioning and
// validation, the reports to the listener, the timers and the user's answers.
#include "Enablers/Client/impl/RcseAutoconfig.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "Enablers/Client/impl/OperatorTable.h"
#include "Enablers/PhoneNumbers/MetadataRegistry.h"
#include "Enablers/PhoneNumbers/PhoneNumberUtil.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Device.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"

// Keeps one device's server-supplied configuration current by driving a state value and a request
// value. init() loads the stored record through resetState(), which picks the starting state;
// firstTime() and validate() check that state, choose a request and hand over to runNextRequest().
// The fire methods report outcomes, and where they change the state they do so before telling the
// listener. User answers and timers re-enter the same machine. Validity, version and flags live
// both in members and in the stored record, so code that changes one must consider the other.
// init() has to come first, since it supplies the timers, the transport and the IMSI that keys the
// record.
SAL_LOG_CHANNEL(getAcLog, "rcse.autoconfig")

using SAL::aString;
using SAL::ConfigurationStore;

namespace RCS {

namespace {

// Indexed by the numeric state value, so the order here must follow the state numbers. A new state
// also needs the upper bound in autoconfigStateName() raised.
const char* const kStateNames[] = {"AC_NONE",
                                   "AC_DISABLED_PERMANANTELY",
                                   "AC_DISABLED_TEMPORARILY",
                                   "AC_VALID_CONFIG",
                                   "AC_NEED_FIRST_TIME",
                                   "AC_NEED_VALIDATION",
                                   "AC_NEED_EUA_CONFIRMATION",
                                   "AC_NEED_MSISDN",
                                   "AC_NEED_OTP_FIRST_TIME",
                                   "AC_NEED_OTP_VALIDATION",
                                   "AC_DISABLED_RETRY_ON_USER_ACTION",
                                   "AC_DISABLED_DORMANT"};

// Marks a version whose document still waits for the user's agreement. Such a version reads as
// number 0, so resetState() does not take it for a usable configuration until onEuaAccepted() has
// stripped the prefix.
constexpr const char* kEuaPrefix = "NEED_EUA-";

// Leading decimal digits of a version ("NEED_EUA-3" and "" read as 0).
int64_t versionNumber(const aString& version) { return std::strtoll(version.c_str(), nullptr, 10); }

int32_t configInt(const char* key, int32_t defaultValue) { return ConfigurationStore::getInt(key, defaultValue); }

SAL::SmartPtr<Provisioning> makePrimary() {
  SAL::SmartPtr<Provisioning> object;
  object.attach(new RcseAutoconfig);
  return object;
}

SAL::SmartPtr<Provisioning> makeSecondary() {
  SAL::SmartPtr<Provisioning> object;
  object.attach(new RcseAutoconfigSecondary);
  return object;
}

}  // namespace

// The range check keeps a bad value from indexing past the table: 11 gives the last name, 12 and
// -1 give "UNKNOWN".
const char* autoconfigStateName(int32_t state) {
  return state >= 0 && state <= 11 ? kStateNames[state] : "UNKNOWN";
}

RcseAutoconfig::RcseAutoconfig() = default;

// Timers are armed with a bare pointer to this object, so one left behind would fire on freed
// memory. After quit() the manager is already gone and nothing remains to be removed here.
RcseAutoconfig::~RcseAutoconfig() {
  if (SAL::SmartPtr<SAL::TimerManager> t = timers()) t->removeAll(this);
}

// Hands over the two functions without calling them, so no object is created at this point.
void RcseAutoconfig::installFactory() { ClientProvisioningImpl::setAutoconfigFactories(makePrimary, makeSecondary); }

SAL::SmartPtr<SIP::ProvisioningListener> RcseAutoconfig::listener() { return getHandler(); }

// The exchange returns the value actually replaced, so the log stays right when two threads change
// the state. The place number identifies the call site in the log.
void RcseAutoconfig::setState(int32_t state, int place) {
  const int32_t old = m_state.exchange(state);
  SAL_LOG_INFO(getAcLog, "%d: Set state %s (%d) => %s (%d)", place, autoconfigStateName(old), old,
               autoconfigStateName(state), state);
}

void RcseAutoconfig::setRequest(int32_t request, int place) {
  const int32_t old = m_currentRequest.exchange(request);
  SAL_LOG_INFO(getAcLog, "%d: Set request %d => %d", place, old, request);
}

// Returns a counted copy taken under the lock, so the manager stays alive for the caller even if
// quit() swaps the member out meanwhile. The result is null before init() and after quit(), and
// callers must test for that.
SAL::SmartPtr<SAL::TimerManager> RcseAutoconfig::timers() {
  SAL::MutexLock lock(m_timersLock);
  return m_timers;
}

void RcseAutoconfig::armTimer(SAL::TimerToken& token, uint32_t delayMs) {
  // Armed under the lock, so that quit() either finds the timer (and
  // removes it) or this finds quit() begun and arms nothing.
  SAL::MutexLock lock(m_timersLock);
  if (m_timers && !m_timersQuit) m_timers->setTimer(delayMs, this, nullptr, token);
}

void RcseAutoconfig::cancelTimer(SAL::TimerToken& token) {
  if (SAL::SmartPtr<SAL::TimerManager> t = timers()) t->cancel(token);
}

// Token names and armed flags are read under the manager's own lock, so they cannot change halfway
// through the search. An unknown name gives false.
bool RcseAutoconfig::isTimerArmed(const char* name) {
  SAL::SmartPtr<SAL::TimerManager> manager = timers();
  if (!manager) return false;
  manager->lock();
  bool armed = false;
  for (SAL::TimerToken* t : {&m_retryTimer, &m_dnsRetryTimer, &m_otpTimer, &m_expiryTimer})
    if (*t == name) armed = t->isArmed();
  manager->unlock();
  return armed;
}

// ---- binding and lifecycle ---------------------------------------------------

void RcseAutoconfig::setEnvironment(const Environment& environment) { m_environment = environment; }

// Uses the environment stored by setEnvironment(); the null IMSI makes the full init() ask the
// device for it.
int32_t RcseAutoconfig::init() { return init(m_environment, nullptr); }

// May be called again: a timer manager or transport already present is kept, and only quit() makes
// room for new ones. The result is that of resetState().
int32_t RcseAutoconfig::init(const Environment& environment, const char* imsi) {
  m_environment = environment;
  SAL::SmartPtr<SAL::TimerManager> manager;
  {
    SAL::MutexLock lock(m_timersLock);
    if (!m_timers) m_timers = environment.timers;
    // Reopens armTimer(), which arms nothing once quit() has set this flag.
    m_timersQuit = false;
    manager = m_timers;
  }
  if (!m_transport) {
    if (environment.transport) {
      m_transport = environment.transport;
    } else {
      m_transport.attach(new SIP::HTTPTransport(nullptr, manager.get()));
    }
  }
  m_imsi = imsi ? aString(imsi) : SAL::Device::getIMSI();
  // Number, token and one-time password from an earlier run must not carry over, because the IMSI
  // may now be another subscriber's.
  m_msisdn.clear();
  m_token.clear();
  m_otp.clear();
  m_operator = SIP::findOperatorByMccMnc(SAL::Device::getMccMnc().c_str());
  if (environment.technology) {
    m_technology = environment.technology;
    // Paired with removeHandler() in quit().
    m_technology->addHandler(this, nullptr);
  }
  m_httpTimeoutMs = environment.httpTimeoutMs;
  return resetState();
}

// Derives the state from the record stored for this IMSI. The tests run in order of precedence:
// validity -1, version "-2", the dormant flag, then a positive version. A permanent disabling
// still returns 0, while -9 and -10 make firstTime() and validate() stop when they call this to
// leave a temporary disabling.
int32_t RcseAutoconfig::resetState() {
  const int64_t now = SAL::Time::currentTimeMs();
  TiXmlDocument document;
  // The load works on local copies, and the members take them over only when it succeeds, so a
  // missing record leaves the members as they were.
  int64_t validity = m_validity;
  aString version = m_version;
  int32_t flags = int32_t(m_flags);
  if (loadPersistent(m_imsi.c_str(), document, validity, version, flags)) {
    m_validity = validity;
    m_version = version;
    m_flags = uint32_t(flags);
    if (validity == -1) {
      setState(AC_DISABLED_PERMANANTELY, 1);
      SAL_LOG_DEBUG(getAcLog, "State=%d", m_state.load());
      return 0;
    }
    if (version == "-2") {
      setState(AC_DISABLED_RETRY_ON_USER_ACTION, 2);
      SAL_LOG_WARN(getAcLog, "Disabled, retry on user action (use resetDisabled to exit from this state)");
      return -9;
    }
    if (flags & 1) {
      setState(AC_DISABLED_DORMANT, 3);
      SAL_LOG_WARN(getAcLog, "Dormant (use resetDisabled to exit from this state)");
      return -10;
    }
    if (versionNumber(version) > 0) {
      readAcsToken(document);
      // A validity of 1 is one millisecond after the epoch and so long past, which makes the
      // expiry test below ask for validation at each start. Zero and negative values are left
      // alone, and the stored record is not changed.
      if (configInt("RCSe.Autoconfig.EveryBoot", 0) && m_validity > 0) m_validity = 1;
      if (applyDoc(document)) {
        setState(AC_VALID_CONFIG, 4);
        if (!configInt("RCSe.Autoconfig.Once", 0)) {
          // Only one of these two steps has an effect. With validity 1000 and now 2000 the state
          // becomes AC_NEED_VALIDATION and the timer call returns at once; with validity 3000 the
          // state stays valid and the timer is armed.
          if (now > m_validity) setState(AC_NEED_VALIDATION, 5);
          setRevalidationTimer();
        }
        SAL_LOG_DEBUG(getAcLog, "State=%d", m_state.load());
        return 0;
      }
      SAL_LOG_WARN(getAcLog, "Failed to apply doc");
    }
  }
  // Reached with no record, with a version that reads as 0, such as "", "0" or "NEED_EUA-3", and
  // with a stored document that could not be applied.
  setState(AC_NEED_FIRST_TIME, 6);
  resetToFirstRequest();
  SAL_LOG_DEBUG(getAcLog, "State %s", autoconfigStateName(m_state.load()));
  return 0;
}

// Starts provisioning where the state allows it. A return of 0 means a request was started or the
// user is being asked, not that a configuration has arrived; negative values say why nothing
// began, for instance -5 when the configuration is already valid.
int32_t RcseAutoconfig::firstTime() {
  // A temporary disabling lasts only until the next attempt: the state is read again from the
  // store, and the call goes on from whatever that gives.
  if (m_state.load() == AC_DISABLED_TEMPORARILY) {
    SAL_LOG_INFO(getAcLog, "State=AC_DISABLED_TEMPORARILY => Calling resetState()");
    const int32_t result = resetState();
    if (result != 0) return result;
  }
  const int32_t state = m_state.load();
  SAL_LOG_DEBUG(getAcLog, "State=%s", autoconfigStateName(state));
  switch (state) {
    case AC_NONE:
      return -1;
    case AC_DISABLED_PERMANANTELY:
      return -7;
    case AC_VALID_CONFIG:
      return -5;
    case AC_DISABLED_RETRY_ON_USER_ACTION:
      return -9;
    // No request is sent while an agreement is pending. The message is read again from the stored
    // document and shown once more, and onEuaAccepted() or onEuaRejected() moves things on.
    case AC_NEED_EUA_CONFIRMATION: {
      SAL::SmartPtr<SIP::ProvisioningListener> l = listener();
      if (!l) return -3;
      TiXmlDocument document;
      int64_t validity = m_validity;
      aString version = m_version;
      int32_t flags = int32_t(m_flags);
      if (loadPersistent(m_imsi.c_str(), document, validity, version, flags)) {
        m_validity = validity;
        m_version = version;
        m_flags = uint32_t(flags);
        SIP::ProvisioningMessage message;
        if (readMessage(document, message)) l->showProvisioningEua(message);
      }
      return 0;
    }
    case AC_NEED_FIRST_TIME:
      break;
    case AC_NEED_VALIDATION:
    case AC_DISABLED_DORMANT:
      if (!m_token.isEmpty() && !m_msisdn.isEmpty() && isNonPsAccess()) setRequest(AC_REQ_MSISDN, 10);
      break;
    default:
      return -6;
  }
  // A non-zero result refuses this SIM and is passed straight to the caller, before the retry
  // count or the URL is touched.
  const int32_t sim = isSimAllowed(SAL::Device::getMccMnc());
  if (sim != 0) return sim;
  m_retryCount = 0;
  resetUrl();
  // Client enrichment takes precedence over the kind of network. Without it, cellular access keeps
  // the request already set, and other access must first settle how the subscriber is identified.
  if (configInt("RCSe.AutoConfig.ClientEnrichment", 0)) {
    setRequest(AC_REQ_HTTP, 11);
  } else if (isNonPsAccess()) {
    if (!configInt("RCSe.Autoconfig.WifiProvisioning", 0)) {
      SAL_LOG_INFO(getAcLog, "Non-PS initial provisioning is not supported");
      return -6;
    }
    // The setting defaults to 1, so a number is normally required. With it at 0 and no number
    // known the IMSI is used; a number already known is used in either case.
    if (!configInt("RCSe.Autoconfig.WifiProvisioning.RequireMSISDN", 1) && m_msisdn.isEmpty()) {
      SAL_LOG_INFO(getAcLog, "Wifi provisioning first request will include IMSI");
      setRequest(AC_REQ_IMSI, 12);
    } else {
      SAL_LOG_INFO(getAcLog, "Wifi provisioning first request will require MSISDN");
      setRequest(AC_REQ_MSISDN, 13);
      if (m_msisdn.isEmpty()) {
        // The exchange pauses here with result 0, and onInputMsisdn() sends the request once the
        // user has answered.
        fireMsisdnRequired();
        return 0;
      }
    }
  }
  runNextRequest();
  return 0;
}

// Checks an existing configuration with the server, so it runs only from AC_VALID_CONFIG or
// AC_NEED_VALIDATION, or from a temporary disabling that resolves to one of them. When the server
// may not be asked over the present network, the stored document decides the outcome.
int32_t RcseAutoconfig::validate() {
  if (m_state.load() == AC_DISABLED_TEMPORARILY) {
    SAL_LOG_INFO(getAcLog, "State=AC_DISABLED_TEMPORARILY => Calling resetState()");
    const int32_t result = resetState();
    if (result != 0) return result;
  }
  const int32_t state = m_state.load();
  SAL_LOG_DEBUG(getAcLog, "State=%s", autoconfigStateName(state));
  switch (state) {
    case AC_NONE:
      return -1;
    case AC_DISABLED_PERMANANTELY:
      return -7;
    case AC_VALID_CONFIG:
    case AC_NEED_VALIDATION:
      break;
    default:
      return -6;
  }
  // An earlier exchange may have ended on a one-time-password request, so the choice below has to
  // start from the first one.
  resetToFirstRequest();
  const bool nonPs = isNonPsAccess();
  if (!m_token.isEmpty() && !m_msisdn.isEmpty() && nonPs) {
    setRequest(AC_REQ_MSISDN, 20);
  } else if (nonPs && !configInt("RCSe.Autoconfig.WifiProvisioning", 0)) {
    SAL_LOG_INFO(getAcLog, "Cannot preform validation without a token and MSISDN");
    TiXmlDocument document;
    int64_t validity = m_validity;
    aString version = m_version;
    int32_t flags = int32_t(m_flags);
    const bool found = loadPersistent(m_imsi.c_str(), document, validity, version, flags);
    SAL::SmartPtr<SIP::ProvisioningListener> l = listener();
    // A validity of -2 means the credentials were refused, so the stored document must not be used
    // again. The member is tested, not the loaded value, because onCredentialsFailed() may have
    // left the mark out of the store.
    if (!found || m_validity == -2) {
      if (l) l->onValidationFailed(PROV_INTERNAL_ERROR, SIP::ProvisioningMessage());
      return -6;
    }
    if (!applyDoc(document)) {
      // A stored document that no longer applies is no valid configuration.
      SAL_LOG_WARN(getAcLog, "Failed to apply doc");
      setState(AC_DISABLED_TEMPORARILY, 22);
      if (l) l->onValidationFailed(PROV_INTERNAL_ERROR, SIP::ProvisioningMessage());
      return -6;
    }
    setState(AC_VALID_CONFIG, 21);
    m_usingStoredDocument = true;
    if (l) l->onValidationSucceeded();
    return 0;
  }
  resetUrl();
  m_retryCount = 0;
  // Must be set before the request runs: fireError() falls back to the stored document only in
  // this state, and fireSuccess() uses the earlier state to pick its callback.
  setState(AC_NEED_VALIDATION, 23);
  m_cookies.removeAll();
  runNextRequest();
  return 0;
}

void RcseAutoconfig::resume() {
  const int32_t state = m_state.load();
  if (state == AC_NEED_FIRST_TIME || state == AC_NEED_VALIDATION) {
    // The request goes out half a second later through onTimer(). A retry that is already armed
    // keeps its own time.
    if (timers() && !isTimerArmed("RETRY")) armTimer(m_retryTimer, 500);
  } else if (state == AC_NEED_EUA_CONFIRMATION) {
    SAL_LOG_DEBUG(getAcLog, "Updating version to %s", m_version.c_str());
    // The version without its prefix has to reach the store before success is reported; otherwise
    // the next start would read it as 0 and provision from scratch.
    updatePersistent(m_imsi.c_str(), m_version.c_str());
    setRevalidationTimer();
    fireSuccess();
  }
}

// The state is read before it is overwritten, because the old value decides which callback the
// listener gets. From states other than those tested below the configuration becomes valid without
// a callback.
void RcseAutoconfig::fireSuccess() {
  const int32_t state = m_state.load();
  SAL_LOG_DEBUG(getAcLog, "State %s", autoconfigStateName(state));
  setState(AC_VALID_CONFIG, 30);
  SAL::SmartPtr<SIP::ProvisioningListener> l = listener();
  if (!l) return;
  // A dormant client holds no identity: the configuration that brings it
  // back provisions it like a first one.
  if (state == AC_NEED_FIRST_TIME || state == AC_NEED_EUA_CONFIRMATION || state == AC_DISABLED_DORMANT) {
    SAL_LOG_DEBUG(getAcLog, "calling onProvisioningSucceeded()");
    l->onProvisioningSucceeded();
  } else if (state == AC_NEED_VALIDATION || state == AC_VALID_CONFIG) {
    // In AC_VALID_CONFIG a request runs only as the retry of a validation
    // that went on with the stored document (the server was unavailable):
    // what it brought is applied, and the client takes it only when told.
    SAL_LOG_DEBUG(getAcLog, "calling onValidationSucceeded()");
    l->onValidationSucceeded();
  }
}

void RcseAutoconfig::fireError(int32_t code) {
  SAL_LOG_WARN(getAcLog, "Autoconfig failed with code %d", code);
  // Kept even when the failure is absorbed below, so that onMobileTechnologyChanged() and
  // onClientStateChange() can validate again after a timeout.
  m_lastFailCode = code;
  // During validation these codes do not cost the client its configuration: the stored document is
  // applied again and the listener hears of a success. Other codes go on to the failure report.
  if (m_state.load() == AC_NEED_VALIDATION &&
      (code == -1 || code == -6 || code == -7 || code == -8 || code == -50 || code == -51)) {
    TiXmlDocument document;
    int64_t validity = 0;
    aString version;
    int32_t flags = 0;
    if (!loadPersistent(m_imsi.c_str(), document, validity, version, flags)) {
      SAL_LOG_WARN(getAcLog, "Consistency error - failed to load document from db3 but state == AC_NEED_VALIDATION");
      code = PROV_INTERNAL_ERROR;
    } else if (validity != -2 && m_validity != -2) {
      SAL_LOG_DEBUG(getAcLog, "Protocol error - proceeding with existing configuration");
      if (applyDoc(document)) {
        setState(AC_VALID_CONFIG, 40);
        if (SAL::SmartPtr<SIP::ProvisioningListener> l = listener()) l->onValidationSucceeded();
        return;
      }
      // The stored document no longer applies: the failure stands.
      SAL_LOG_WARN(getAcLog, "Failed to apply doc");
      code = PROV_INTERNAL_ERROR;
    }
  }
  // Codes kept here leave the state as it is, so the exchange can be taken up again: -7 keeps it,
  // -5 does not. The rest disable the client temporarily, which the next firstTime() or validate()
  // undoes by reading the store.
  const bool keep = (code <= -6 && code >= -10) || code == -50 || code == -51 ||
                    (code == -4 && configInt("RCSe.Autoconfig.RetryIfValidating", 0));
  if (!keep) setState(AC_DISABLED_TEMPORARILY, 41);
  SAL::SmartPtr<SIP::ProvisioningListener> l = listener();
  if (!l) return;
  // Without an identity nothing has been provisioned yet, so the failure counts as one of
  // provisioning rather than of validation.
  if (!m_identity)
    l->onProvisioningFailed(code, SIP::ProvisioningMessage());
  else
    l->onValidationFailed(code, SIP::ProvisioningMessage());
}

void RcseAutoconfig::fireMsisdnRequired() {
  // Set before the listener is called, because it may answer from inside the callback and
  // onInputMsisdn() ignores a number in any other state.
  setState(AC_NEED_MSISDN, 50);
  if (SAL::SmartPtr<SIP::ProvisioningListener> l = listener()) l->onMsisdnRequired(0);
}

void RcseAutoconfig::fireOtpRequired() {
  SAL_LOG_INFO(getAcLog, "");
  // Two waiting states record which exchange was interrupted, so that onInputOtp() can return to
  // the right one.
  setState(m_state.load() == AC_NEED_VALIDATION ? AC_NEED_OTP_VALIDATION : AC_NEED_OTP_FIRST_TIME, 51);
  // Armed before the listener is told, so that an answer given inside the callback finds the timer
  // and cancels it. The default wait is 90 seconds.
  if (timers()) armTimer(m_otpTimer, uint32_t(configInt("RCSe.Autoconfig.OtpTimeout", 90000)));
  if (SAL::SmartPtr<SIP::ProvisioningListener> l = listener()) l->onOtpRequired(0);
}

// Prepares a fresh validation without the old token. With a listener the suspension is reported
// and no timer is armed; the 40-second retry is for the case where there is nobody to tell.
void RcseAutoconfig::setupValidationRetry(const SIP::ProvisioningMessage& message) {
  resetToFirstRequest();
  m_token.clear();
  setState(AC_NEED_VALIDATION, 52);
  if (SAL::SmartPtr<SIP::ProvisioningListener> l = listener()) {
    l->onValidationFailed(PROV_TEMPORARILY_SUSPENDED, message);
    return;
  }
  SAL_LOG_INFO(getAcLog, "Setting another retry for %u seconds", 40u);
  armTimer(m_retryTimer, 40000);
}

void RcseAutoconfig::setRevalidationTimer() {
  const int64_t now = SAL::Time::currentTimeMs();
  if (m_validity < now) {
    SAL_LOG_INFO(getAcLog, "Config expiry is in the past. Revalidation timer not set");
    return;
  }
  if (timers() && configInt("RCSe.Autoconfig.ExpiryTimer", 1)) {
    int64_t delay = m_validity - now;
    // The timer takes 32-bit milliseconds, so the wait is held between one minute and about 49.7
    // days. An expiry 10 seconds away waits 60 seconds. One 60 days away is 5184000000 ms, which
    // would wrap to about 10 days, so it is capped and validation simply comes early.
    if (delay < 60000) delay = 60000;
    if (delay > int64_t(4294967295LL)) delay = 4294967295LL;
    SAL_LOG_INFO(getAcLog, "Setting revalidation timer in %u seconds", uint32_t(delay / 1000));
    armTimer(m_expiryTimer, uint32_t(delay));
  }
}

// Marks the configuration as long expired without changing the state. The stored version stays, so
// the next resetState() can still apply the document and then asks for validation.
void RcseAutoconfig::expireCurrentDocument() {
  SAL_LOG_DEBUG(getAcLog, "");
  m_validity = 1;
  m_version.clear();
  resetToFirstRequest();
  updateValidity(m_imsi.c_str(), 1);
}

void RcseAutoconfig::onCredentialsFailed() {
  SAL_LOG_DEBUG(getAcLog, "");
  // With the retry setting on, the -2 mark stays in memory only, and a restart goes back to the
  // stored validity. In memory it is set either way, which bars the fallback to the stored
  // document in validate() and fireError().
  if (!configInt("RCSe.Autoconfig.RetryIfValidating", 0)) updateValidity(m_imsi.c_str(), -2);
  m_validity = -2;
  setState(AC_NEED_VALIDATION, 60);
  resetToFirstRequest();
}

// Needs a stored record and does nothing without one. With always set, version, validity and flags
// are all zeroed whatever they were; otherwise the client must be dormant or have version "-2".
void RcseAutoconfig::resetDisabled(bool always) {
  TiXmlDocument document;
  int64_t validity = 0;
  aString version;
  int32_t flags = 0;
  if (!loadPersistent(m_imsi.c_str(), document, validity, version, flags)) {
    SAL_LOG_ERROR(getAcLog, "No existing configuration found");
    return;
  }
  if (always) {
    SAL_LOG_WARN(getAcLog, "always=%d", 1);
    SAL_LOG_INFO(getAcLog, "Validity set %" PRId64 " => 0, flags set %d => 0, version '%s' => '0'", validity, flags,
                 version.c_str());
    m_flags = 0;
    m_version = "0";
    storePersistent(document, "0", 0, m_imsi.c_str(), 0);
  } else {
    const bool dormant = (flags & 1) != 0;
    if (version != "-2" && !dormant) {
      SAL_LOG_WARN(getAcLog,
                   "This function should only be used when version=-2 or when the client is dormant (version is %s, "
                   "flags 0x%x)",
                   version.c_str(), unsigned(flags));
      return;
    }
    // Only the mark that disabled the client is cleared. A dormant one loses its flags and
    // validity but keeps its version; for "-2" the version becomes "0" while validity and flags
    // stay.
    if (dormant) {
      SAL_LOG_INFO(getAcLog, "Validity set %" PRId64 " => 0, flags set to %d => 0", validity, flags);
      m_flags = 0;
      storePersistent(document, version.c_str(), 0, m_imsi.c_str(), 0);
    } else {
      SAL_LOG_INFO(getAcLog, "Version reset %s => 0", version.c_str());
      m_version = "0";
      storePersistent(document, "0", validity, m_imsi.c_str(), flags);
    }
  }
  setState(AC_NEED_FIRST_TIME, 61);
  resetToFirstRequest();
}

// Overwrites the stored document with an empty one and lets resetState() derive the state from the
// version: -2 leads to AC_DISABLED_RETRY_ON_USER_ACTION, 0 to AC_NEED_FIRST_TIME.
void RcseAutoconfig::disableClient(int32_t version) {
  m_version = aString::formatted("%d", version);
  SAL_LOG_INFO(getAcLog, "Setting version to %s and validity to 0", m_version.c_str());
  TiXmlDocument empty;
  storePersistent(empty, m_version.c_str(), 0, m_imsi.c_str(), 0);
  resetState();
}

// Leaves the stored record alone. In AC_NONE both firstTime() and validate() return -1 until the
// state is derived again, as init() does.
int32_t RcseAutoconfig::resetProvisioningState() {
  SAL_LOG_INFO(getAcLog, "Current state %d, current request %d", m_state.load(), m_currentRequest.load());
  m_state = AC_NONE;
  m_retryCount = 0;
  m_currentRequest = AC_REQ_HTTP;
  return 0;
}

void RcseAutoconfig::resetToFirstRequest() { setRequest(AC_REQ_HTTP, 70); }

void RcseAutoconfig::clearLastFailCode() {
  const int32_t code = m_lastFailCode.exchange(0);
  if (code != 0) SAL_LOG_WARN(getAcLog, "Clearing lastFailCode %d", code);
}

void RcseAutoconfig::cancelRequest() {
  if (SAL::SmartPtr<SAL::TimerManager> t = timers()) t->removeAll(this);
  // What the transport reports for the cancelled transaction arms nothing:
  // nothing more reaches the server after a sign-out.
  m_cancelled = true;
  // The pointer is copied under the lock and the cancelling is done after its release, so no
  // transport code runs while the lock is held.
  SAL::SmartPtr<SIP::HTTPTransaction> transaction;
  {
    SAL::MutexLock guard(m_transactionLock);
    transaction = m_transaction;
  }
  if (transaction && m_transport) m_transport->cancelTransaction(transaction.get(), false);
}

void RcseAutoconfig::quit() {
  SAL_LOG_DEBUG(getAcLog, "");
  m_cancelled = true;
  // A failure report of the request in flight may be arming a retry on a
  // socket thread: from here on nothing is armed, and what was is removed.
  SAL::SmartPtr<SAL::TimerManager> manager;
  {
    SAL::MutexLock lock(m_timersLock);
    m_timersQuit = true;
    manager.swap(m_timers);
  }
  // Called with the lock released; the swapped-out local pointer keeps the manager alive until the
  // timers are gone.
  if (manager) manager->removeAll(this);
  if (m_technology) m_technology->removeHandler(this);
  if (m_transport) {
    m_transport->quit();
    m_transport.clear();
  }
  m_technology.clear();
  {
    SAL::MutexLock guard(m_transactionLock);
    m_transaction.clear();
  }
  // The stored environment is dropped too, so before init() without arguments can be used again,
  // setEnvironment() has to supply a new one.
  m_environment = Environment();
}

// Timers are told apart by name, so the four token names must differ. A name that matches none is
// ignored.
void RcseAutoconfig::onTimer(uint64_t, void*, const aString& timerName) {
  SAL_LOG_INFO(getAcLog, "%s", timerName.c_str());
  if (m_retryTimer == timerName)
    runNextRequest();
  else if (m_dnsRetryTimer == timerName)
    MyDnsTimeoutHandler();
  else if (m_otpTimer == timerName)
    MyOtpTimeoutHandler();
  else if (m_expiryTimer == timerName)
    validate();
}

void RcseAutoconfig::onMobileTechnologyChanged(int32_t, bool) {
  if (m_lastFailCode.load() == PROV_TIMED_OUT && m_state.load() == AC_VALID_CONFIG) {
    SAL_LOG_INFO(getAcLog, "Last failure code %d indicates time out, re-validating", m_lastFailCode.load());
    // Cleared before validating, so that further network changes do not start another validation
    // for the same timeout.
    clearLastFailCode();
    validate();
  }
}

void RcseAutoconfig::onClientStateChange(int32_t oldState, int32_t newState) {
  // Only the change into state 256, which the log below calls registered, counts; a repeated
  // report of the same state is ignored.
  if (oldState == newState || newState != 256) return;
  if (m_lastFailCode.load() == PROV_TIMED_OUT && m_state.load() == AC_VALID_CONFIG) {
    SAL_LOG_INFO(getAcLog, "Client now registered; Last failure code %d indicates time out, re-validating",
                 m_lastFailCode.load());
    clearLastFailCode();
    validate();
  }
}

int32_t RcseAutoconfig::wasProvisionedOnce() {
  bool out = false;
  wasProvisionedOnce(out);
  return out ? 1 : 0;
}

// The answer is in the out parameter, and the return value is always 0. An identity whose
// agreement is still pending does not count as provisioned.
int32_t RcseAutoconfig::wasProvisionedOnce(bool& out) {
  const int32_t state = m_state.load();
  out = state != AC_NEED_EUA_CONFIRMATION && m_identity;
  SAL_LOG_DEBUG(getAcLog, "state %s, wasProvisioned=%s", autoconfigStateName(state), out ? "true" : "false");
  return 0;
}

// Waiting for a one-time password during a validation is a state of its own and gives 0 here.
int32_t RcseAutoconfig::isValidating() { return m_state.load() == AC_NEED_VALIDATION ? 1 : 0; }

// Also answers during validation, since the client keeps working with its present configuration
// meanwhile. In other states the output is left untouched.
int32_t RcseAutoconfig::getImsMo(SIP::ImsMo& imsMo) {
  const int32_t state = m_state.load();
  if (state == AC_VALID_CONFIG || state == AC_NEED_VALIDATION) {
    imsMo = m_imsMo;
    return 0;
  }
  SAL_LOG_WARN(getAcLog, "State %s != AC_VALID_CONFIG", autoconfigStateName(state));
  return -6;
}

// ---- user answers ------------------------------------------------------------

void RcseAutoconfig::onEuaAccepted() {
  // "NEED_EUA-3" becomes "3" in memory; resume() then writes it to the store and reports success.
  if (m_version.startsWith(kEuaPrefix)) m_version = m_version.mid(int(std::strlen(kEuaPrefix)));
  SAL_LOG_DEBUG(getAcLog, "EUA accepted, version %s", m_version.c_str());
  resume();
}

// Nothing is written to the store, so the next firstTime() derives the state from the record
// again.
void RcseAutoconfig::onEuaRejected() { setState(AC_DISABLED_TEMPORARILY, 80); }

void RcseAutoconfig::disposeSystemMessage() {
  if (m_state.load() == AC_NEED_EUA_CONFIRMATION) {
    SAL_LOG_WARN(getAcLog, "Cant dispose EUA confirmation");
    return;
  }
  TiXmlDocument document;
  int64_t validity = 0;
  aString version;
  int32_t flags = 0;
  if (!loadPersistent(m_imsi.c_str(), document, validity, version, flags)) {
    SAL_LOG_WARN(getAcLog, "Failed to load current document");
    return;
  }
  TiXmlElement* root = document.RootElement();
  for (TiXmlElement* c = root ? root->FirstChildElement("characteristic") : nullptr; c;
       c = c->NextSiblingElement("characteristic")) {
    const char* type = c->Attribute("type");
    if (type && std::strcmp(type, "MSG") == 0) {
      // RemoveChild() deletes the element, so the loop must not step on from it; the method stores
      // the document and returns at once.
      root->RemoveChild(c);
      storePersistent(document, version.c_str(), validity, m_imsi.c_str(), 0);
      SAL_LOG_INFO(getAcLog, "Removed \"MSG\" characteristic from the document");
      return;
    }
  }
  SAL_LOG_INFO(getAcLog, "No \"MSG\" characteristic found in the current document");
}

bool RcseAutoconfig::getCountryCodes(SAL::Array<CountryCodePair>& codes, int32_t& result) {
  codes.removeAll();
  const aString mccMnc = SAL::Device::getMccMnc();
  // Three MCC digits and at least two MNC digits are needed. With fewer the operator is unknown,
  // and the countries of the whole table are offered.
  const bool all = mccMnc.getLength() < 5;
  const long mcc = all ? 0 : std::strtol(mccMnc.mid(0, 3).c_str(), nullptr, 10);
  // Compared as numbers, so leading zeros do not matter: "26201" gives 262 and 1.
  const long mnc = all ? 0 : std::strtol(mccMnc.mid(3).c_str(), nullptr, 10);
  for (const SIP::OperatorInfo* row = SIP::g_operatorTable; row->name; ++row) {
    if (!all && (row->mcc != mcc || row->mnc != mnc)) continue;
    bool listed = false;
    // Several operators share a country, so one that is already in the list is skipped.
    for (const CountryCodePair& pair : codes)
      if (std::strcmp(pair.country, row->country) == 0) listed = true;
    if (listed) continue;
    const char* dialling = MetadataRegistry::diallingCodeForRegion(row->country);
    // "+49" is listed as "49".
    if (dialling && *dialling == '+') ++dialling;
    codes.add(CountryCodePair{row->country, dialling});
  }
  result = codes.isEmpty() ? -1 : 0;
  return true;
}

// Flattens the pairs into country, code, country, code. A missing dialling code is added as an
// empty string, so that the entries stay in step.
int32_t RcseAutoconfig::getCountryCodes(SAL::Array<aString>& codes) {
  SAL::Array<CountryCodePair> pairs;
  int32_t result = -1;
  getCountryCodes(pairs, result);
  codes.removeAll();
  for (const CountryCodePair& pair : pairs) {
    codes.add(aString(pair.country));
    codes.add(aString(pair.callingCode ? pair.callingCode : ""));
  }
  return result;
}

void RcseAutoconfig::onInputMsisdn(const aString& number, const char* region) {
  if (m_state.load() != AC_NEED_MSISDN) return;
  // The number as typed, without its blanks and punctuation, where it is
  // taken as it stands.
  aString typed;
  if (!PhoneNumberUtil::takeTypedNumber(number.c_str(), typed)) typed = number;
  aString msisdn;
  if (!region || !*region) {
    msisdn = typed;
  } else {
    SAL::SmartPtr<PhoneNumberUtil> util = PhoneNumberUtil::createInstance();
    ParsedNumber parsed;
    // On success the E.164 form is already in msisdn and nothing more is needed. Otherwise the
    // region's dialling code is put in front of the typed number.
    if (util && util->parse(parsed, number.c_str(), region) && util->format(parsed, NumberFormatKind::E164, msisdn)) {
    } else {
      const char* dialling = MetadataRegistry::diallingCodeForRegion(region);
      msisdn = aString(dialling ? dialling : "") + typed;
    }
  }
  // Drops what stands before the first digit, so "+49171" is kept as "49171".
  int skip = 0;
  while (skip < msisdn.getLength() && (msisdn[skip] < '0' || msisdn[skip] > '9')) ++skip;
  m_msisdn = msisdn.mid(skip);
  SAL_LOG_INFO(getAcLog, "MSISDN is %s", m_msisdn.c_str());
  setState(AC_NEED_FIRST_TIME, 81);
  setRequest(AC_REQ_MSISDN, 82);
  runNextRequest();
}

void RcseAutoconfig::onInputOtp(const aString& otp) {
  // Comes first, so that the timeout does not strike while the password is being handled.
  cancelTimer(m_otpTimer);
  const int32_t state = m_state.load();
  if (state != AC_NEED_OTP_FIRST_TIME && state != AC_NEED_OTP_VALIDATION) return;
  m_otp = otp;
  setState(state == AC_NEED_OTP_FIRST_TIME ? AC_NEED_FIRST_TIME : AC_NEED_VALIDATION, 83);
  // Each request has a counterpart that carries the password, so the subscriber is identified in
  // the same way as before. A request without one is repeated unchanged.
  switch (m_currentRequest.load()) {
    case AC_REQ_MSISDN:
      setRequest(AC_REQ_MSISDN_OTP, 84);
      break;
    case AC_REQ_IMSI:
      setRequest(AC_REQ_IMSI_OTP, 85);
      break;
    case AC_REQ_SECONDARY:
      setRequest(AC_REQ_SECONDARY_OTP, 86);
      break;
    default:
      break;
  }
  runNextRequest();
}

// The state check makes a timeout harmless when the password arrived just before it. For a
// validation the state goes back to AC_NEED_VALIDATION first, because fireError() looks at it.
void RcseAutoconfig::MyOtpTimeoutHandler() {
  const int32_t state = m_state.load();
  if (state == AC_NEED_OTP_VALIDATION) {
    setState(AC_NEED_VALIDATION, 90);
  } else if (state == AC_NEED_OTP_FIRST_TIME) {
    m_msisdn.clear();
    setState(AC_NEED_OTP_FIRST_TIME, 91);
  } else {
    return;
  }
  SAL_LOG_INFO(getAcLog, "Timed out while waiting for OTP - state %s, calling fireError(%d)",
               autoconfigStateName(m_state.load()), PROV_TIMEOUT_WAITING_FOR_OTP);
  // Without this the next attempt would begin with the request that had asked for the password.
  resetToFirstRequest();
  fireError(PROV_TIMEOUT_WAITING_FOR_OTP);
}

}  // namespace RCS
