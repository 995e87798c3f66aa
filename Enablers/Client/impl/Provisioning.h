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
};

// The identity a provisioning document gives: the public URI and how the
// client authenticates with it. It carries what the SIP stack's identity is
// built from; the password is held only to be handed on, never logged.
class ProvisionedIdentity : public virtual RefCounter {
 public:
  enum class AuthType { Digest, NetworkAka, EarlyIms };

  explicit ProvisionedIdentity(const Uri& publicUri) : m_publicUri(publicUri) {}

  const Uri& getPublicUri() const { return m_publicUri; }
  AuthType getAuthType() const { return m_authType; }
  // Early-IMS authentication (the temporary public identity from the IMSI).
  void useEarlyIms() { m_authType = AuthType::EarlyIms; }
  // Network (AKA) authentication with the private user name and realm.
  void setNetworkCredentials(const SAL::aString& privateUser, const SAL::aString& password,
                             const SAL::aString& realm) {
    m_authType = AuthType::NetworkAka;
    m_user = privateUser;
    m_password = password;
    m_realm = realm;
  }
  // Digest credentials of the identity's authenticator.
  void setDigestCredentials(const SAL::aString& user, const SAL::aString& password, const SAL::aString& realm) {
    m_authType = AuthType::Digest;
    m_user = user;
    m_password = password;
    m_realm = realm;
  }
  void setAuthenticationRealm(const SAL::aString& realm) { m_authenticationRealm = realm; }
  void setSipInstance(const SAL::aString& instance) { m_sipInstance = instance; }

  const SAL::aString& getUser() const { return m_user; }
  const SAL::aString& getPassword() const { return m_password; }
  const SAL::aString& getRealm() const { return m_realm; }
  const SAL::aString& getAuthenticationRealm() const { return m_authenticationRealm; }
  const SAL::aString& getSipInstance() const { return m_sipInstance; }

 private:
  Uri m_publicUri;
  AuthType m_authType = AuthType::Digest;
  SAL::aString m_user;
  SAL::aString m_password;
  SAL::aString m_realm;
  SAL::aString m_authenticationRealm;
  SAL::aString m_sipInstance;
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
