#pragma once
// The provisioning object's interface, the listener it reports to (the SIP
// client), and the records they exchange: the message record, the
// provisioned P-CSCF (ImsMo) and the provisioned identity.
#include <cstdint>

#include <tinyxml.h>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Host.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "SIP/Types/Uri.h"

namespace SIP {

// A message to show with a provisioning result, an end-user agreement or a
// system message. Flags: bit 0 a message to show, bit 2 a reject button,
// bit 3 an upgrade button.
struct ProvisioningMessage {
  uint32_t flags = 0;
  SAL::aString text;
  SAL::aString title;
};

// The provisioned P-CSCF.
struct ImsMo {
  static constexpr int32_t kNumeric = 0;
  static constexpr int32_t kFqdn = 1;
  int32_t kind = kNumeric;  // 1: `name` is a host name; 0: `address` holds address and port
  SAL::aString name;
  SAL::Host address;
  bool portDefaulted = false;  // no port was given: `address` holds 5060, a TLS proxy takes 5061
};

// The identity a provisioning document gives: a stack identity for the
// public URI whose authenticator holds the credentials (held once, never
// logged), with the way the client authenticates with it.
class ProvisionedIdentity : public SIPStackIdentityImpl {
 public:
  enum class AuthType { Digest, NetworkAka, EarlyIms };

  explicit ProvisionedIdentity(const Uri& publicUri) : SIPStackIdentityImpl(publicUri) {}

  const Uri& getPublicUri() const { return getUri(); }
  AuthType getAuthType() const { return m_authType; }
  // Early-IMS authentication (the temporary public identity from the IMSI).
  void useEarlyIms() { m_authType = AuthType::EarlyIms; }
  // Network (AKA) authentication with the private user name and realm.
  void setNetworkCredentials(const SAL::aString& privateUser, const SAL::aString& password,
                             const SAL::aString& realm) {
    m_authType = AuthType::NetworkAka;
    (void)password;  // the SIM holds the key
    setAKACredentials(privateUser.c_str(), nullptr, nullptr, nullptr, realm.c_str());
  }
  // Digest credentials of the identity's authenticator.
  void setDigestCredentials(const SAL::aString& user, const SAL::aString& password, const SAL::aString& realm) {
    m_authType = AuthType::Digest;
    setCredentials(user.c_str(), password.c_str(), realm.c_str());
  }
  void setSipInstance(const SAL::aString& instance) { setInstanceId(instance); }

  // The authenticator's default credentials.
  SAL::aString getUser() { return credential(&MD5Authenticator::MD5AuthenticatorInfo::m_user); }
  SAL::aString getPassword() { return credential(&MD5Authenticator::MD5AuthenticatorInfo::m_password); }
  SAL::aString getRealm() { return credential(&MD5Authenticator::MD5AuthenticatorInfo::m_realm); }

 private:
  SAL::aString credential(SAL::aString MD5Authenticator::MD5AuthenticatorInfo::*field) {
    MD5Authenticator::InfoPtr info = getAuthenticator()->getDefaultInfo();
    if (!info) return SAL::aString();
    SAL::MutexLock lock(info->m_lock);
    return (*info).*field;
  }

  AuthType m_authType = AuthType::Digest;
};

// What the provisioning object tells the SIP client. Called on the thread
// that runs the provisioning object: the socket-queue thread for documents
// fetched over HTTP, the caller's thread for documents supplied directly.
class ProvisioningListener : public virtual RefCounter {
 public:
  virtual void onProvisioningSucceeded() = 0;
  // An applied document, handed on to the client's configuration object.
  virtual void onProvisioningDocument(const TiXmlDocument& document) = 0;
  virtual void onProvisioningFailed(int32_t code, const ProvisioningMessage& message) = 0;
  virtual void showProvisioningEua(const ProvisioningMessage& message) = 0;
  virtual void showSystemMessage(const ProvisioningMessage& message) = 0;
  virtual int32_t isNetworkAccessAvailable(const SAL::aString& url, int32_t flag) = 0;
  virtual void onValidationSucceeded() = 0;
  virtual void onValidationFailed(int32_t code, const ProvisioningMessage& message) = 0;
  virtual void onMsisdnRequired(int32_t deviceKind) = 0;
  virtual void onOtpRequired(int32_t value) = 0;
  virtual void onProvisioningTimingOut() = 0;
  virtual int32_t onOpenWebPage(const SAL::aString& url, int32_t protocol) = 0;
};

}  // namespace SIP

// The provisioning object the SIP client holds (document reader or
// auto-configuration). Entered from the client's threads.
class Provisioning : public virtual RefCounter {
 public:
  virtual void onEuaAccepted() = 0;
  virtual void onEuaRejected() = 0;
  virtual void disposeSystemMessage() = 0;
  virtual int32_t getCountryCodes(SAL::Array<SAL::aString>& codes) = 0;
  virtual void onInputMsisdn(const SAL::aString& msisdn) = 0;
  virtual void onInputOtp(const SAL::aString& otp) = 0;
  virtual void expireCurrentDocument() = 0;
  virtual void resetDisabled() = 0;
  virtual void disableClient() = 0;
  // Has no caller; reports that it is not implemented.
  virtual void notImplemented() = 0;
  virtual int32_t resetProvisioningState() = 0;
  virtual int32_t addHttpSsoAuthentication(const SAL::aString& url) = 0;
  virtual int32_t refreshHttpSsoToken(const SAL::aString& url) = 0;
  virtual int32_t init() = 0;
  virtual void cancelRequest() = 0;
  virtual void quit() = 0;
  virtual int32_t firstTime() = 0;
  virtual int32_t validate() = 0;
  virtual void resume() = 0;
  virtual void onCredentialsFailed() = 0;
  virtual int32_t wasProvisionedOnce() = 0;
  virtual int32_t isValidating() = 0;
  virtual int32_t getMyIdentity(SAL::SmartPtr<SIP::ProvisionedIdentity>& identity) = 0;
  virtual int32_t getImsMo(SIP::ImsMo& imsMo) = 0;
  // Whether this object can provision again after a failed REGISTER.
  virtual int32_t canReprovision() = 0;
  virtual int32_t applyDoc(TiXmlDocument& document) = 0;
};
