#pragma once
// ClientProvisioningImpl: the plain provisioning object. It maps the
// APPLICATION characteristics of an OMA provisioning document
// (wap-provisioningdoc) onto configuration keys, builds the provisioned
// identity and P-CSCF, and hands the applied document to its listener. The
// auto-configuration classes derive from it and share applyDoc.
#include <cstdint>

#include <tinyxml.h>

#include "Enablers/Client/impl/Provisioning.h"
#include "SAL/Containers/HandlerList.h"
#include "SAL/Containers/Map.h"

class ClientProvisioningImpl : public Provisioning, public SAL::HandlerHolder<SIP::ProvisioningListener> {
 public:
  using Factory = SAL::SmartPtr<Provisioning> (*)();
  // Configuration key -> text, filled from a document before it is written.
  using KeyMap = SAL::NoCaseMap<SAL::aString>;

  ClientProvisioningImpl();
  ~ClientProvisioningImpl() override;

  // The provisioning object the client gets: a registered factory whose
  // configuration value is non-zero, else auto-configuration ("RCSe.Autoconfig",
  // "RCSe.Autoconfig.2nd") or the document reader ("OmaXml.Autoconfig"),
  // else null.
  static SAL::SmartPtr<Provisioning> createInstance();
  // Stores a factory under a configuration key name; whether it is not null.
  static bool registerFactory(const char* name, Factory factory);
  // The factories of the auto-configuration classes (installed by them).
  static void setAutoconfigFactories(Factory primary, Factory secondary);

  void onEuaAccepted() override {}
  void onEuaRejected() override {}
  void disposeSystemMessage() override {}
  int32_t getCountryCodes(SAL::Array<SAL::aString>&) override { return 0; }
  void onInputMsisdn(const SAL::aString&) override {}
  void onInputOtp(const SAL::aString&) override {}
  void expireCurrentDocument() override {}
  void resetDisabled() override {}
  void disableClient() override {}
  void notImplemented() override;
  int32_t resetProvisioningState() override;
  int32_t addHttpSsoAuthentication(const SAL::aString& url) override;
  int32_t refreshHttpSsoToken(const SAL::aString& url) override;
  int32_t init() override { return 0; }
  void cancelRequest() override {}
  void quit() override {}
  int32_t firstTime() override { return 0; }
  int32_t validate() override { return -6; }
  void resume() override {}
  void onCredentialsFailed() override {}
  int32_t wasProvisionedOnce() override { return -1; }
  int32_t isValidating() override { return 0; }
  int32_t getMyIdentity(SAL::SmartPtr<SIP::ProvisionedIdentity>& identity) override;
  int32_t getImsMo(SIP::ImsMo& imsMo) override;
  int32_t canReprovision() override { return 0; }
  // 1 when an identity was built and the document handed on, else 0.
  int32_t applyDoc(TiXmlDocument& document) override;

  // Maps one APPLICATION characteristic into the key map and the ImsMo record.
  static void parseApplicationChar(const TiXmlElement& application, KeyMap& keys, SIP::ImsMo& imsMo);

 protected:
  // Set by applyDoc (guarded by the single-command rule of the client).
  SAL::SmartPtr<SIP::ProvisionedIdentity> m_identity;
  SIP::ImsMo m_imsMo;
};
