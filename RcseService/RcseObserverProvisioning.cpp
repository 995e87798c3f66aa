// The observer's provisioning flow: where auto-configuration and the manual
// sign-in start, the client's provisioning callbacks, the MSISDN asked by a
// provisioning, the first-provisioning marker of each SIM and the end-user
// confirmation and agreement.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "Enablers/Client/impl/Provisioning.h"
#include "Enablers/Client/impl/SIPClientImpl.h"
#include "Enablers/RCS/impl/ChatImpl.h"
#include "Enablers/RCS/impl/EndUserConfirmationManagerImpl.h"
#include "Enablers/MSRP/MSRPDialogManager.h"
#include "Platform/DataRoot.h"
#include "RcseService/RcseConfigFiles.h"
#include "RcseService/RcseObserver.h"
#include "RcseService/RcseObserverContext.h"
#include "RcseService/RcseTrace.h"
#include "SAL/OS/File.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Types/Uri.h"

namespace {

std::string text(const char* value) { return value ? value : ""; }
// Lets the same text() wrap strings as well as C strings. The result refers to the argument
// itself, so a temporary has to be used up or copied within the same full expression, as
// DoProvideMsisdn does by copying at once.
const std::string& text(const std::string& value) { return value; }
const char* flag(bool value) { return value ? "1" : "0"; }

#define TRACE(method, message) RCSE_TRACE_TEXT(method, message)

// The marker of an IMSI; empty (traced) when the IMSI is unfit for a name.
std::string markerPath(const char* method, const char* imsi) {
  const std::string value = text(imsi);
  // The value becomes part of a path, so it is checked before the name is built. An empty path
  // means "no marker" to both callers: ProvisionedOnce answers false and SetProvisionedOnce writes
  // nothing.
  if (!RcseIsValidImsi(value)) {
    TRACE(method, "IMSI unfit for a file name: " + value);
    return std::string();
  }
  return Platform::folderPathWithSlash(Platform::Folder::Shared) + "provisioning_info_" + value + ".txt";
}

}  // namespace

// ---------------------------------------------------------------------------
// Where provisioning starts

bool RcseObserver::RequestProvisioning(const char* impi, bool networkInitiated) {
  // The result tells whether provisioning is allowed, not whether one was started. A local request
  // that meets a running provisioning with no agreement pending starts nothing and still gets
  // true. OnApplicationStart relies on this and reports the service ready itself only on false.
  static constexpr const char* Method = "RcseObserver::RequestProvisioning";
  TRACE(Method, "-->");
  TRACE(Method, std::string("Network initiated = ") + flag(networkInitiated));
  TRACE(Method, "IMPI = " + text(impi));
  if (networkInitiated) {
    // Cleared ahead of the checks below, so that a request from the network lifts an earlier
    // deprovisioning instead of being refused by it. A local request leaves the flag alone.
    m_deprovisioned.store(false);
    m_bearerRestarted.store(false);
  }
  const bool enabled = m_configuration && m_configuration->Enabled();
  TRACE(Method, std::string("ServiceAvailability = ") + flag(enabled) + ", DeProvisioned = " +
                    flag(m_deprovisioned.load()) + ", Provisioning = " + std::to_string(m_provisioningState.load()) +
                    ", Pending = " + flag(m_euaPending.load()));
  // The chain stops at the first true term, so the provision type is read only when there is a
  // configuration, and CanSignIn is asked only when there is a context.
  if (!enabled || m_deprovisioned.load() || !m_configuration ||
      m_configuration->GetProvisionType() == EProvisionTypeManual || !Context() ||
      !CanSignIn(networkInitiated)) {
    TRACE(Method, "Provisioning is NOT allowed.");
    return false;
  }
  // A pending agreement or a network request gets through whatever the state. With
  // kProvisioningRunning and m_euaPending set, a local request calls DoProvisioning again; with
  // m_euaPending clear it ends in the else branch.
  if (m_provisioningState.load() == kProvisioningNone || m_euaPending.load() || networkInitiated) {
    TRACE(Method, "Calling provisioning");
    TRACE(Method, "Bearer=" + std::to_string(Bearer()));
    DoProvisioning(impi, networkInitiated);
  } else {
    TRACE(Method, "Provisioning is NOT allowed due pending action");
  }
  TRACE(Method, "<--");
  return true;
}

void RcseObserver::RequestSignOut() {
  static constexpr const char* Method = "RcseObserver::RequestSignOut";
  TRACE(Method, "-->");
  if (!Ready(Method, Guard::CapsManager)) return;
  Stop();
  TRACE(Method, "<--");
}

// Takes one of three ways. A local request starts the client's provisioning and ignores impi; a
// network request without an IMPI has the context rebuilt; a network request with one hands the
// validated identity to the client for re-provisioning.
void RcseObserver::DoProvisioning(const char* impi, bool networkInitiated) {
  static constexpr const char* Method = "RcseObserver::DoProvisioning";
  TRACE(Method, std::string("bNetworkInitiated=") + flag(networkInitiated));
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready(Method, Guard::CapsManager, context)) return;
  SAL::SmartPtr<SIP::SIPClient> client = context->Client();
  const int32_t bearer = Bearer();
  TRACE(Method, "Starting the provisioning, informed bearer=" + std::to_string(bearer));
  // Set ahead of all three ways, so the client knows the current bearer before it is asked for
  // anything. Without a configuration, roaming counts as false.
  client->setNetworkTechnology(bearer, m_configuration && m_configuration->Roaming());
  if (!networkInitiated) {
    TRACE(Method, "Calling provisioning()");
    // Stored before the call: the success callback sets the state back to none, and a store made
    // after provisioning() could overwrite that and leave later local requests refused as pending.
    m_provisioningState.store(kProvisioningRunning);
    if (m_chatApp) m_chatApp->OnLocalProvisioning();
    client->provisioning();
    return;
  }
  if (!impi) {
    TRACE(Method, "Calling provisioning()");
    // The exchange reads the old state and clears it in one atomic step. If an SMS provisioning
    // was marked as running, the method ends here with the state at none and queues no rebuild;
    // from any other state the rebuild goes ahead.
    if (m_provisioningState.exchange(kProvisioningNone) == kProvisioningSms) return;
    if (SAL::SmartPtr<Provisioning> provisioning = client->getProvisioning()) {
      // These calls go to the provisioning object of the present client, so they come before the
      // posted task that de-initialises and starts again.
      provisioning->expireCurrentDocument();
      provisioning->resetDisabled();
    }
    client.clear();
    // The context is rebuilt on the worker thread: the caller may be a
    // client callback or hold the configuration monitor's lock.
    Post([this] {
      DoDeInit(true);
      InitOwn();
    });
    return;
  }
  // Marked before the IMPI is checked, so a network request without an IMPI arriving on another
  // thread finds it in the exchange above. The failed validation below therefore has to put the
  // state back to none.
  m_provisioningState.store(kProvisioningSms);
  TRACE(Method, "Calling onReprovisionSms()");
  TRACE(Method, "SMS IMPI=" + text(impi));
  const std::string validated = ValidateIMPI(impi);
  TRACE(Method, std::string("ST state=") + StateName(client->getState()));
  if (validated.empty()) {
    TRACE(Method, "IMPI validation failed");
    m_provisioningState.store(kProvisioningNone);
    return;
  }
  if (m_chatApp) m_chatApp->OnLocalProvisioning();
  client->onReprovisionSms(validated.c_str());
  const int32_t after = client->getState();
  TRACE(Method, std::string("ST state after =") + StateName(after));
  // A registered client that takes the request moves to re-provisioning at
  // once; one still registered did not (nothing to re-provision), and no
  // provisioning answer will come to end this one.
  if (after == SIP::CLIENT_UNREGISTERED || after == SIP::CLIENT_REGISTERED)
    m_provisioningState.store(kProvisioningNone);
}

// Returns the client's own private identity when the given one equals it exactly, and an empty
// string on a mismatch. A null argument skips the comparison and yields the own identity. Without
// a context or client the own identity stays empty, and so does the result, which DoProvisioning
// takes as a failed validation.
std::string RcseObserver::ValidateIMPI(const char* smsImpi) {
  static constexpr const char* Method = "RcseObserver::ValidateIMPI";
  std::string own;
  SAL::SmartPtr<RcseObserverContext> context = Context();
  if (context && context->Client()) own = SIP::privateUserOf(context->Client()->getIdentity()).c_str();
  TRACE(Method, "ST IMPI =" + own);
  if (!smsImpi) return own;
  return own == smsImpi ? own : std::string();
}

// Signs in without a provisioning run: the configuration is loaded and put to use, then the client
// is told the bearer and roaming state, and only then asked to sign in.
void RcseObserver::DoManualSignIn() {
  static constexpr const char* Method = "RcseObserver::DoManualSignIn";
  TRACE(Method, "-->");
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready(Method, Guard::CapsManager, context)) return;
  context->LoadConfig();
  context->UseConfig();
  // Ended meanwhile by a DeInit on another thread: its client stays quit.
  if (context->Ended()) {
    TRACE(Method, "context ended, no sign-in");
    return;
  }
  context->Client()->setNetworkTechnology(Bearer(), m_configuration && m_configuration->Roaming());
  context->Client()->SignIn(0);
  EnableTCPMonitoring();
  DoServiceReady();
  TRACE(Method, "<--");
}

// ---------------------------------------------------------------------------
// The client's provisioning callbacks

void RcseObserver::onProvisioningSucceeded() {
  static constexpr const char* Method = "RcseObserver::onProvisioningSucceeded";
  TRACE(Method, "-->");
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  // These three are reset ahead of the Ready check, so the agreement, run state and try count
  // start afresh even when there is no usable context and the method stops there.
  m_euaPending.store(false);
  m_provisioningState.store(kProvisioningNone);
  m_provisioningTries.store(0);
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready(Method, Guard::CapsManager, context)) return;
  context->Store();
  LoadOperatorSpecifigConfig();
  // A context that already has its chat service skips this block and goes straight on to signing
  // in again.
  if (!context->Chat()) {
    context->UseConfig();
    context->Client()->setNetworkTechnology(Bearer(), m_configuration && m_configuration->Roaming());
    const std::string imsi = Imsi();
    // The marker keeps the advertising to the first provisioning of a SIM. If onAutoconfigMessage
    // has already written it, the application was told there and is not told again here. An IMSI
    // unfit for a name has no marker, so it is advertised each time this point is reached.
    if (!ProvisionedOnce(imsi.c_str())) {
      if (m_chatApp) m_chatApp->OnAdvertisingService(imsi.c_str());
      SetProvisionedOnce(imsi.c_str(), nullptr);
    }
  }
  if (m_chatApp) m_chatApp->OnLocaRegistering();
  // When the sign-in is not made, the service is not reported ready from here.
  if (!SignInWithContext(context, Method)) return;
  DoServiceReady();
  TRACE(Method, "<--");
}

void RcseObserver::onProvisionedIdentityChanged(const SAL::SmartPtr<SIP::SIPStackIdentity>& current,
                                                const SAL::SmartPtr<SIP::SIPStackIdentity>& replacement) {
  (void)current;
  (void)replacement;
  TRACE("RcseObserver::onProvisionedIdentityChanged", "-->");
  TRACE("RcseObserver::onProvisionedIdentityChanged", "<--");
}

// A failure reported by the client itself counts as the operator's word, so PROV_DEPROVISIONED
// arriving here blocks further local provisioning.
void RcseObserver::onProvisioningFailed(int32_t code, const SIP::ProvisioningMessage& message) {
  DoProvisioningFailed(code, message, true);
}

// The last argument decides whether PROV_DEPROVISIONED sets the lasting block in m_deprovisioned;
// with false the rest of the failure handling runs without it.
void RcseObserver::DoProvisioningFailed(int32_t code, const SIP::ProvisioningMessage& message,
                                        bool operatorDeprovisioned) {
  static constexpr const char* Method = "RcseObserver::onProvisioningFailed";
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  const char* name = SIP::provisioningFailureName(code);
  TRACE(Method, std::string("Failed, fail_code: ") + (name ? name : "NA"));
  m_euaPending.store(false);
  TRACE(Method, "Forgetting SIM MSISND");
  // Both stored numbers are emptied before the Ready check, so they are forgotten even without a
  // usable context. DoProvideMsisdn then finds nothing to pass until a number is stored again.
  if (m_configuration) m_configuration->StoreSIMMSISDN("");
  TRACE(Method, "Forgetting MSISND");
  if (m_configuration) m_configuration->StoreMSISDN("");
  m_provisioningTries.store(0);
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready(Method, Guard::CapsManager, context)) return;
  if (code == SIP::PROV_DEPROVISIONED) {
    if (operatorDeprovisioned) {
      // From here RequestProvisioning refuses local requests; a network-initiated one clears the
      // flag before it is tested.
      m_deprovisioned.store(true);
      TRACE(Method, "deprovisioned, next provision allowed only after reboot or forced by operator SMS");
    }
  } else if (code == SIP::PROV_DISABLED_RETRY_ON_USER_ACTION) {
    TRACE(Method, "validity was -2, allowd provisioned again by app");
    if (SAL::SmartPtr<Provisioning> provisioning = context->Client()->getProvisioning())
      provisioning->resetDisabled();
    m_provisioningState.store(kProvisioningNone);
  } else {
    m_provisioningState.store(kProvisioningNone);
  }
  const std::string title = message.title.c_str();
  const std::string body = message.text.c_str();
  TRACE(Method, "Title: " + title + " Message: " + body);
  // A text from the server takes precedence over the failure code. With title "" and text "x" the
  // application gets only this confirmation, even for PROV_INVALID_OTP: it is neither asked for a
  // number nor told of the failure code.
  if (!title.empty() || !body.empty()) {
    if (m_chatApp) m_chatApp->OnEndUserConfirmation("", 8, title.c_str(), body.c_str(), "", "");
  } else if (code == SIP::PROV_INVALID_NUMBER || code == SIP::PROV_TIMEOUT_WAITING_FOR_OTP ||
             code == SIP::PROV_INVALID_OTP) {
    TRACE(Method, "Asking new MSISND from app");
    // A leading "*" makes DoProvideMsisdn return false even when a SIM number is known, so no
    // number is passed on while the application is being asked for one.
    if (m_configuration) m_configuration->StoreMSISDN("*");
    if (m_chatApp) m_chatApp->OnMsisdnRequired(code);
  } else if (m_chatApp) {
    m_chatApp->OnProvisioningFailed(code, Bearer());
  }
  // Done for each failure that got past the Ready check, whichever message the application was
  // sent above.
  DoServiceReady();
  QueryLocalRegistration();
  EnableTCPMonitoring();
}

// Handles the agreement text of a provisioning: it marks the agreement as pending, which lets
// RequestProvisioning through during a run, records the text in the SIM's marker and passes title,
// text and flags to the application. AcceptEndUserAgreement later clears the pending mark.
bool RcseObserver::onAutoconfigMessage(const SAL::aString& title, const SAL::aString& message, uint32_t flags) {
  static constexpr const char* Method = "RcseObserver::onAutoconfigMessage";
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  TRACE(Method, std::string("msg id = ") + title.c_str());
  TRACE(Method, std::string("msg id = ") + message.c_str());
  TRACE(Method, "flags  = " + std::to_string(flags));
  m_euaPending.store(true);
  // Values above 7 are ignored and the earlier ones stay. If 3 is stored, an incoming 9 leaves 3,
  // and 3 is what the application receives below.
  if (flags <= 7) m_EUAFlags.store(flags);
  TRACE(Method, "m_EUAFlags  = " + std::to_string(m_EUAFlags.load()));
  TRACE(Method, "Forgetting MSISND");
  if (m_configuration) m_configuration->StoreMSISDN("");
  m_provisioningTries.store(0);
  const std::string imsi = Imsi();
  SetProvisionedOnce(imsi.c_str(), message.c_str());
  if (m_chatApp) {
    m_chatApp->OnAdvertisingService(imsi.c_str());
    m_chatApp->OnEndUserAgreementRequired(title.c_str(), message.c_str(), int32_t(m_EUAFlags.load()));
  }
  return false;
}

// Answers 1 when the capability monitor reports packet data and 2 otherwise, also when there is no
// monitor. The url and mobileData arguments are only traced and do not affect the answer.
int32_t RcseObserver::ensureNetworkAccess(const SAL::aString& url, int32_t mobileData) {
  static constexpr const char* Method = "RcseObserver::ensureNetworkAccess";
  TRACE(Method, "url=" + (url.isEmpty() ? std::string("NA") : std::string(url.c_str())) +
                    " mobileData=" + std::to_string(mobileData));
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  const bool access = m_capabilityMonitor && m_capabilityMonitor->HasPacketData();
  TRACE(Method, std::string("has access=") + flag(access));
  return access ? 1 : 2;
}

// ---------------------------------------------------------------------------
// The first-provisioning marker

bool RcseObserver::ProvisionedOnce(const char* imsi) {
  static constexpr const char* Method = "RcseObserver::ProvisionedOnce";
  const std::string path = markerPath(Method, imsi);
  if (path.empty()) return false;
  // The open itself is the test. With O_NOFOLLOW a symbolic link under the marker's name fails to
  // open and counts as no marker, and so does a file that cannot be read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const bool exists = fd >= 0;
  if (fd >= 0) ::close(fd);
  TRACE(Method, "Does file " + path + " exists? " + flag(exists));
  return exists;
}

// Writes the marker whether or not one exists, so a later agreement text replaces an earlier
// record. A null agreementText is recorded as "-".
void RcseObserver::SetProvisionedOnce(const char* imsi, const char* agreementText) {
  static constexpr const char* Method = "RcseObserver::SetProvisionedOnce";
  const std::string path = markerPath(Method, imsi);
  if (path.empty()) return;
  const time_t now = time(nullptr);
  struct tm utc{};
  gmtime_r(&now, &utc);
  // tm_year counts from 1900 and tm_mon from 0, and nothing is padded: year 124, month 0 and day 5
  // give "2024-1-5".
  const std::string date =
      std::to_string(utc.tm_year + 1900) + "-" + std::to_string(utc.tm_mon + 1) + "-" + std::to_string(utc.tm_mday);
  const std::string agreement = agreementText ? agreementText : "-";
  const std::string content =
      "IMSI\r\n" + text(imsi) + "\r\nDate\r\n" + date + "\r\nEUA\r\n" + agreement + "\r\n";
  TRACE(Method, "Storing first provisioning info ( to file " + path + ") " + text(imsi) + " " + date + " " +
                    agreement);
  // Written beside the marker under a temporary name, synced and renamed
  // over it.
  Platform::ensureFolder(Platform::Folder::Shared);
  if (!SAL::File::writeReplacing(path.c_str(), content.data(), int(content.size()))) {
    TRACE(Method, "Failed to create, err = " + std::to_string(errno));
  }
}

// ---------------------------------------------------------------------------
// The MSISDN

void RcseObserver::onMsisdnRequired(int32_t deviceKind) {
  static constexpr const char* Method = "RcseObserver::onMsisdnRequired";
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  if (!Ready(Method, Guard::CapsManager)) return;
  TRACE(Method, std::string("device_required: ") +
                    (deviceKind == 0 ? "PROV_DEVICE_PRIMARY" : deviceKind == 1 ? "PROV_DEVICE_SECONDARY" : "NA"));
  // The stored number is tried first, without troubling the application. The application is asked
  // when there is none, when it is marked "*", when it holds no digit or when the tries are used
  // up.
  if (!DoProvideMsisdn()) {
    TRACE(Method, "MSISDN is NOT known, lets ask from app");
    if (m_configuration) m_configuration->StoreMSISDN("*");
    if (m_chatApp) m_chatApp->OnMsisdnRequired(0);
  }
}

// Passes the known number to the running provisioning and returns true once it is handed on.
// *unusable is set only when a stored number holds no digit and is otherwise left untouched, so
// the caller has to initialise it.
bool RcseObserver::DoProvideMsisdn(bool* unusable) {
  static constexpr const char* Method = "RcseObserver::DoProvideMsisdn";
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready(Method, Guard::CapsManager, context)) return false;
  const std::string msisdn = m_configuration ? text(m_configuration->Msisdn()) : std::string();
  const std::string sim = m_configuration ? text(m_configuration->SimMsisdn()) : std::string();
  if ((msisdn.empty() && sim.empty()) || (!msisdn.empty() && msisdn[0] == '*')) return false;
  // Five numbers can be passed in a row, with the count going from 0 to 5. The sixth call finds 5,
  // resets it and returns false, which makes onMsisdnRequired turn to the application; the call
  // after that may pass a number again.
  if (m_provisioningTries.load() >= 5) {
    TRACE(Method, "Too many tries");
    m_provisioningTries.store(0);
    return false;
  }
  // The SIM's number wins over the configured one when both are known.
  const std::string number = sim.empty() ? msisdn : sim;
  SAL::SmartPtr<SIP::SIPClient> client = context->Client();
  const SIP::Uri uri = client->formatSipUriFromPhoneNumber(number.c_str());
  const std::string userPart = uri.getUser().c_str();
  // Letters or blanks alone give no number: the server would be sent an
  // empty one and the provisioning would fail instead of asking again.
  if (userPart.find_first_of("0123456789") == std::string::npos) {
    TRACE(Method, "MSISDN " + number + " holds no number (\"" + userPart + "\"), not passed");
    if (unusable) *unusable = true;
    return false;
  }
  TRACE(Method, "Passing requested MSISDN " + number + " as " + userPart);
  if (SAL::SmartPtr<Provisioning> provisioning = client->getProvisioning())
    provisioning->onInputMsisdn(SAL::aString(userPart.c_str()));
  if (m_chatApp) m_chatApp->OnMsisdnProvided(number.c_str());
  m_provisioningTries.fetch_add(1);
  return true;
}

void RcseObserver::MsisdnProvided() {
  static constexpr const char* Method = "RcseObserver::MsisdnProvided";
  TRACE(Method, "-->");
  if (!Ready(Method, Guard::CapsManager)) return;
  TRACE(Method, "Reading settings to get MSISDN");
  // Read again first, because both ways below end in code that works from the stored settings.
  if (m_configuration) m_configuration->ReadSettings(1);
  // The client's own validation, while it registers or signs in again,
  // asks for the number too, with no provisioning of ours running: the
  // number goes to it (a new provisioning would be refused until the
  // client is signed out).
  SAL::SmartPtr<RcseObserverContext> context = Context();
  const int32_t clientState = context && context->Client() ? context->Client()->getState() : SIP::CLIENT_UNREGISTERED;
  // Relies on the order of the client states: those from CLIENT_REGISTERING upwards count as
  // signing in, except CLIENT_REGISTERED. Without a client the state is CLIENT_UNREGISTERED.
  const bool clientSigningIn = clientState >= SIP::CLIENT_REGISTERING && clientState != SIP::CLIENT_REGISTERED;
  if (m_provisioningState.load() == kProvisioningNone && !clientSigningIn) {
    TRACE(Method, "Starting new provisioning, because earlier was failed");
    RequestProvisioning(nullptr, false);
    TRACE(Method, "<--");
    return;
  }
  if (m_provisioningState.load() == kProvisioningNone)
    TRACE(Method, "Client is signing in (state " + std::to_string(clientState) + "), passing MSISDN to it");
  bool unusable = false;
  if (!DoProvideMsisdn(&unusable)) {
    TRACE(Method, "!!! No MSISDN provided !!!! ");
    // Only a number without digits is sent back to the application as invalid. An absent number or
    // used-up tries end with the trace alone.
    if (unusable) {
      TRACE(Method, "Asking new MSISND from app");
      if (m_configuration) m_configuration->StoreMSISDN("*");
      if (m_chatApp) m_chatApp->OnMsisdnRequired(SIP::PROV_INVALID_NUMBER);
    }
  }
  TRACE(Method, "<--");
}

// ---------------------------------------------------------------------------
// End-user confirmation and agreement

void RcseObserver::onEndUserConfirmation(RCS::EndUserConfirmationDocument* request) {
  if (!request) return;
  // The id is kept in a local so that the pointer passed on stays valid throughout the call.
  const SAL::aString id = request->getId();
  onEndUserConfirmation(id.c_str(), request->getFlags(), request->getSubject(), request->getText(),
                        request->getButtonAccept(), request->getButtonReject());
}

void RcseObserver::onEndUserConfirmation(const char* requestId, int32_t type, const char* subject,
                                         const char* bodyText, const char* acceptText, const char* rejectText) {
  static constexpr const char* Method = "RcseObserver::onEndUserConfirmation";
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  TRACE(Method, "RequestId = " + text(requestId));
  TRACE(Method, "Subject = " + text(subject));
  TRACE(Method, "Text = " + text(bodyText));
  TRACE(Method, "Type = " + std::to_string(type));
  TRACE(Method, "AcceptText = " + text(acceptText));
  TRACE(Method, "RejectText = " + text(rejectText));
  // Null texts reach the application as "". The temporary strings live until the call returns, so
  // the application has to copy what it wants to keep.
  if (m_chatApp)
    m_chatApp->OnEndUserConfirmation(text(requestId).c_str(), type, text(subject).c_str(), text(bodyText).c_str(),
                                     text(acceptText).c_str(), text(rejectText).c_str());
}

void RcseObserver::AcceptEndUserConfirmation(const char* requestId, const char* pin) {
  static constexpr const char* Method = "RcseObserver::AcceptEndUserConfirmation";
  if (!Ready(Method, Guard::Chat)) return;
  // The answer codes are 0 for accept, 1 for decline and 2 for dismiss; the three commands differ
  // only in this value.
  AnswerEndUserConfirmation(Method, requestId, 0, pin);
}

void RcseObserver::DeclineEndUserConfirmation(const char* requestId, const char* pin) {
  static constexpr const char* Method = "RcseObserver::DeclineEndUserConfirmation";
  if (!Ready(Method, Guard::Chat)) return;
  AnswerEndUserConfirmation(Method, requestId, 1, pin);
}

void RcseObserver::DismissEndUserConfirmation(const char* requestId, const char* pin) {
  static constexpr const char* Method = "RcseObserver::DismissEndUserConfirmation";
  if (!Ready(Method, Guard::Chat)) return;
  AnswerEndUserConfirmation(Method, requestId, 2, pin);
}

// The context's confirmation service sends the answer (accept and decline as
// a response document; a dismissal sends nothing).
void RcseObserver::AnswerEndUserConfirmation(const char* method, const char* requestId, int32_t answer,
                                             const char* pin) {
  // Each step down to the confirmation service may yield nothing, and each such case ends at the
  // one check below. The references held here keep the objects alive while the answer is sent.
  SAL::SmartPtr<RcseObserverContext> context = Context();
  SAL::SmartPtr<RCS::RcsServices> services = context ? context->Services() : SAL::SmartPtr<RCS::RcsServices>();
  SAL::SmartPtr<RCS::EndUserConfirmationManager> eucr =
      services ? services->getEndUserConfirmation() : SAL::SmartPtr<RCS::EndUserConfirmationManager>();
  if (!eucr || !requestId) {
    TRACE(method, "request " + text(requestId) + ": no confirmation service");
    return;
  }
  TRACE(method, "request " + text(requestId) + " answer " + std::to_string(answer) + (pin && *pin ? " with pin" : ""));
  // A null pin is sent as an empty string, the same as no pin.
  eucr->sendResponse(requestId, answer, pin ? pin : "");
}

void RcseObserver::OnApplicationStart() {
  static constexpr const char* Method = "RcseObserver::OnApplicationStart";
  TRACE(Method, "-->");
  SetCurrentState(EStateApplicationStarting);
  // When provisioning is not allowed, no provisioning callback will follow to report the service
  // ready, so it is done here.
  if (!RequestProvisioning(nullptr, false)) DoServiceReady();
  if (m_capabilityMonitor) m_capabilityMonitor->RefreshConnectivity();
  TRACE(Method, "<--");
}

void RcseObserver::AcceptEndUserAgreement() {
  static constexpr const char* Method = "RcseObserver::AcceptEndUserAgreement";
  TRACE(Method, "-->");
  SAL::SmartPtr<RcseObserverContext> context;
  // Returning here leaves the agreement pending, so it can still be accepted once the observer is
  // ready.
  if (!Ready(Method, Guard::CapsManager, context)) return;
  context->Client()->onEuaAccepted();
  m_euaPending.store(false);
  TRACE(Method, "<--");
}

void RcseObserver::RejectEndUserAgreement() {
  static constexpr const char* Method = "RcseObserver::RejectEndUserAgreement";
  TRACE(Method, "-->");
  if (!Ready(Method, Guard::CapsManager)) return;
  TRACE(Method, "function disabled");
}
