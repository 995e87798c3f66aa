#pragma once
// The SIP client's interfaces: SIP::SIPClient (what the rest of the system
// calls), ClientHandler (what the client calls upward; its first five
// operations form SIP::ClientStateListener, which the RCS enablers
// implement), the client states, and the numbers that travel through them
// (sign-in failure reasons, slow activities, provisioning failure codes).
#include <cstdint>

#include "Enablers/Client/impl/GbaModuleImpl.h"
#include "Enablers/Client/impl/Provisioning.h"
#include "Enablers/Client/impl/UriFormatterImpl.h"
#include "SAL/Containers/Array.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/PcapFile.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "SIP/Types/SimpleMessage.h"
#include "SIP/Types/SipMessage.h"
#include "SIP/Types/Uri.h"
#include "SIP/UA/Registration.h"
#include "SIP/UA/Subscription.h"

class MobileTech;

namespace RCS {
class RcseCapabilities;
}

namespace SIP {

class ClientConfigurationObject;
class RegInfo3gpp;
class HTTPTransport;
class ServiceSchemeImpl;

// Client states. Every state below CLIENT_REGISTERED counts as not
// registered.
enum ClientState : int32_t {
  CLIENT_UNREGISTERED = 0,
  CLIENT_UNREGISTERING_WAIT_ENABLERS = 40,
  CLIENT_UNREGISTERING = 50,
  CLIENT_REGISTERING = 100,
  CLIENT_REGISTERING_VERIFYING = 105,
  CLIENT_REGISTERING_DETECTING = 110,
  CLIENT_REGISTERING_LOCATING_NETWORK = 120,
  CLIENT_REGISTERING_LOCATING_PCSCF = 121,
  CLIENT_REGISTERING_REMOVING_BINDINGS = 130,
  CLIENT_REGISTERED = 256,
  CLIENT_RECONNECTING = 512,
  CLIENT_REPROVISIONING = 1024,
};

// Why sign-in ended without registration (the reason of onSignInFailed).
enum SignInFailureReason : int32_t {
  REASON_STACK_INITIALIZE_FAILED = 1,
  REASON_ANOTHER_INSTANCE_RUNNING = 2,
  REASON_NO_CONNECTIVITY = 4,
  REASON_DNS_FAILURE = 5,
  REASON_DNS_FAILURE_NAPTR = 6,
  REASON_DNS_FAILURE_SRV = 7,
  REASON_DNS_FAILURE_A = 8,
  REASON_REGISTER_FAILED = 64,
  REASON_REGISTER_UNAUTHORIZED = 65,
  REASON_REGISTER_FORBIDDEN = 66,
  REASON_REGISTER_NOT_FOUND = 67,
  REASON_REGISTER_SSL_CERT_MISMATCH = 68,
  REASON_AUTOCONFIG_FAILED = 80,
  REASON_AUTOCONFIG_NO_RESPONSE = 81,
  REASON_AUTOCONFIG_INVALID_RESPONSE = 82,
  REASON_AUTOCONFIG_NO_SIMCARD = 83,
  REASON_AUTOCONFIG_DEPROVISIONED = 84,
  REASON_AUTOCONFIG_CHANGED_IDENTITY = 85,
  REASON_AUTOCONFIG_NO_RETRY = 128,
  REASON_FAILED_UNKNOWN = 255,
};

// The activity that takes long (the activity of onSignInTimingOut).
enum SignInActivity : int32_t {
  ACTIVITY_UNKNOWN = 0,
  ACTIVITY_REGISTER_TIMEOUT = 1,
  ACTIVITY_DNS_DISCOVERY = 2,
  ACTIVITY_PROVISIONING_HTTP = 3,
  ACTIVITY_PROVISIONING_INACTIVE = 4,
};

// Provisioning failure codes (the code of onProvisioningFailed); -6 has no name.
enum ProvisioningFailure : int32_t {
  PROV_PROTOCOL_ERROR = -1,
  PROV_INTERNAL_ERROR = -2,
  PROV_DISABLED = -3,
  PROV_NO_CREDENTIALS = -4,
  PROV_NO_SIMCARD = -5,
  PROV_TIMED_OUT = -7,
  PROV_DNS_DOESNT_EXIST = -8,
  PROV_SSL_CERT_NOT_YET_VALID = -9,
  PROV_SSL_CERT_HAS_EXPIRED = -10,
  PROV_SSL_CERT_UNTRUSTED = -11,
  PROV_SIM_BLACKLISTED = -12,
  PROV_DEPROVISIONED = -13,
  PROV_INVALID_PROXY = -14,
  PROV_TEMPORARILY_SUSPENDED = -15,
  PROV_DISABLED_RETRY_ON_USER_ACTION = -16,
  PROV_DORMANT = -17,
  PROV_INVALID_NUMBER = -50,
  PROV_TIMEOUT_WAITING_FOR_OTP = -51,
  PROV_INVALID_OTP = -52,
};

// The names of the numbers above (the service layer's texts); null for a
// number without one.
const char* signInFailureReasonName(int32_t reason);
const char* signInActivityName(int32_t activity);
const char* provisioningFailureName(int32_t code);

// What the RCS enablers hear from the client. Called on the thread that
// caused the event: the application-command thread, the stack's timer
// thread or the socket-queue thread. The defaults do nothing; the state
// change has none and must be implemented.
class ClientStateListener : public virtual RefCounter {
 public:
  ~ClientStateListener() override = default;
  virtual void onClientStateChange(int32_t oldState, int32_t newState) = 0;
  virtual void onRoutingChange() {}
  virtual void onRegistrationFailed() {}
  // expires: the granted expiry; the second value is always 0.
  virtual void onRegistrationSuccessful(int32_t expires, int32_t reserved) {
    (void)expires;
    (void)reserved;
  }
  virtual void onRegistrationBindings(SAL::Array<RegistrationBinding>& bindings) { (void)bindings; }
};

}  // namespace SIP

// The client's primary handler (the service observer). Called on the same
// threads as SIP::ClientStateListener. Operations without a default must be
// implemented; onWebPage logs that it is not implemented and answers false.
class ClientHandler : public SIP::ClientStateListener {
 public:
  virtual void onSignInFailed(int32_t state, int32_t reason, const SIP::SimpleMessage& response) = 0;
  virtual void onSignInTimingOut(int32_t state, int32_t activity) {
    (void)state;
    (void)activity;
  }
  // false: the user refused.
  virtual bool onAutoconfigMessage(const SAL::aString& secondText, const SAL::aString& firstText,
                                   uint32_t flags) = 0;
  virtual void onSystemMessage(const SAL::aString& secondText, const SAL::aString& firstText, uint32_t flags) {
    (void)secondText;
    (void)firstText;
    (void)flags;
  }
  virtual int32_t ensureNetworkAccess(const SAL::aString& url, int32_t flag) = 0;
  virtual void onProvisioningSucceeded() {}
  virtual void onReprovisioningSucceeded() {}
  virtual void onProvisionedIdentityChanged(const SAL::SmartPtr<SIP::SIPStackIdentity>& current,
                                            const SAL::SmartPtr<SIP::SIPStackIdentity>& replacement) {
    (void)current;
    (void)replacement;
  }
  virtual void onProvisioningFailed(int32_t code, const SIP::ProvisioningMessage& message) {
    (void)code;
    (void)message;
  }
  // deviceKind: 0 primary, 1 secondary device.
  virtual void onMsisdnRequired(int32_t deviceKind) { (void)deviceKind; }
  virtual void onOtpRequired(int32_t value) { (void)value; }
  virtual bool onWebPage(const SAL::aString& url, int32_t protocol);
};

namespace SIP {

// The number a URI's user part writes: a telephone user part
// ("+1-201-555-0123;ext=1234", RFC 3966) goes on with parameters after a ";"
// whose digits are not part of the number, so only the text before the
// first ";" is the number to format.
SAL::aString numberOfUserPart(const SAL::aString& user);

// The SIP client as the rest of the system sees it. Entered from the
// application-command thread, the stack's timer thread and the socket-queue
// thread, one command at a time (the service layer's rule).
class SIPClient : public virtual RefCounter {
 public:
  ~SIPClient() override = default;

  // Tears the client down; the owner calls it before the last release.
  virtual void quit() = 0;
  virtual void addHandler(ClientStateListener* listener) = 0;
  virtual void removeHandler(ClientStateListener* listener) = 0;
  virtual void applyProvisioningFile(const char* path) = 0;
  virtual void applyProvisioningDocument(TiXmlDocument& document) = 0;
  virtual void provisioning() = 0;
  virtual void resetProvisioning() = 0;
  virtual int32_t getWaitReason() = 0;
  // The pending message record when its bit 0 is set.
  virtual bool getPendingMessage(SAL::aString& firstText, SAL::aString& secondText, uint32_t& flags) = 0;
  virtual void onReprovisionSms(const char* privateIdentity) = 0;
  virtual void onEuaAccepted() = 0;
  virtual void onEuaRejected() = 0;
  // port 0: from the configuration ("Client.SipPort"). A port outside 0 to
  // 65535 is refused: sign-in fails with REASON_STACK_INITIALIZE_FAILED.
  virtual void SignIn(int32_t port) = 0;
  virtual SAL::SmartPtr<SAL::PcapFile> setClientPcapTrace(const char* path) = 0;
  virtual void SignOut() = 0;
  virtual void queryCapabilities(const Uri& uri) = 0;
  // 2 presence, 3 rfc5367, 4 fetchonly, 1 options, -1 none, 0 other texts.
  virtual int32_t getDiscoveryMechanism() = 0;
  virtual SAL::SmartPtr<RCS::RcseCapabilities> getCapabilities() = 0;
  virtual SAL::SmartPtr<Provisioning> getProvisioning() = 0;
  virtual SAL::SmartPtr<ClientConfigurationObject> getConfiguration() = 0;
  virtual SAL::SmartPtr<MobileTech> getTechnologyTracker() = 0;
  // A new reg-event object bound to this client (flag 0); null for any other
  // flag. The second hands it out as its subscription listener.
  virtual void createRegInfo(SAL::SmartPtr<RegInfo3gpp>& out, int32_t flag) = 0;
  virtual void createRegInfoListener(SAL::SmartPtr<SubscriptionListener>& out, int32_t flag) = 0;
  // SUBSCRIBE to the "reg" event of the resource for the current identity;
  // expires -1: the operator settings' reg-event expiry.
  virtual void subscribeRegEvent(SubscriptionPtr& out, const Uri& resource, int32_t expires,
                                 SubscriptionListener* listener) = 0;
  virtual int32_t getState() = 0;
  virtual SAL::SmartPtr<SIPStack> getStack() = 0;
  virtual SAL::SmartPtr<SAL::TimerManager> getTimerManager() = 0;
  virtual SAL::SmartPtr<SubscriptionManager> getSubscriptionManager() = 0;
  virtual SAL::SmartPtr<HTTPTransport> getHTTPTransport() = 0;
  // The response of the first successful REGISTER.
  virtual MessagePtr& getMessage() = 0;
  // Created on first use with the operator's dial pattern.
  virtual SAL::SmartPtr<UriFormatterImpl> getUriFormatter() = 0;
  virtual SAL::SmartPtr<ServiceSchemeImpl> getServiceScheme() = 0;
  virtual SAL::SmartPtr<GbaModuleImpl> getGbaModule() = 0;
  virtual void setIdentity(const SAL::SmartPtr<SIPStackIdentity>& identity) = 0;
  virtual SAL::SmartPtr<SIPStackIdentity> getIdentity() = 0;
  virtual Uri formatSipUriFromPhoneNumber(const char* number) = 0;
  virtual Uri formatUri(const Uri& uri) = 0;
  virtual SAL::Array<Uri> formatUris(const SAL::Array<Uri>& uris) = 0;
  virtual void setClientHandler(ClientHandler* handler, int32_t flag) = 0;
  virtual void onConnectionEvent(int32_t event, int32_t value) = 0;
  virtual void refreshRegistration() = 0;
  virtual void initialRegistration() = 0;
  virtual void abandonRegistration() = 0;
  virtual void setNetworkTechnology(int32_t technology, bool roaming) = 0;
  virtual void setNetworkInfo(const char* text) = 0;
  virtual void onSimOrCarrierChanged() = 0;
  // An object of another subsystem; the client never uses it.
  virtual void setExtension(RefCounter* extension) = 0;
  virtual void signOutNeedMoreTime(const char* enabler) = 0;
  virtual void signOutDone(const char* enabler) = 0;
  virtual SAL::SmartPtr<RefCounter> getExtension() = 0;
  // Empties the list and answers 0.
  virtual int32_t getContacts(const SAL::SmartPtr<SIPStackIdentity>& identity, SAL::Array<Uri>& contacts) = 0;
  virtual void unregisterContacts(const SAL::SmartPtr<SIPStackIdentity>& identity,
                                  const SAL::Array<Uri>& contacts) = 0;
  virtual void stopClientPcapTrace() = 0;
  virtual SAL::SmartPtr<SAL::PcapFile> getClientPcapTrace() = 0;
  virtual void setState(int32_t state) = 0;
  virtual bool isValidationPending() = 0;
  virtual void reRegister(bool newCallId) = 0;
  virtual void rediscoverProxies(bool unconditionally, int32_t value) = 0;
};

}  // namespace SIP
