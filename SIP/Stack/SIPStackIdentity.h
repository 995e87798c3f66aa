/*
 * Declares the identity interface that the stack works with and its two implementations. The full
 * identity owns the data: URIs, routes, realms, the authenticator and the device ids. The alias
 * holds a counted reference to another identity plus one URI of its own, and passes most calls on,
 * so a setter called on an alias changes the state that the full identity and its other aliases
 * share. It answers for itself where its own URI matters. Code holding a SIPStackIdentity pointer
 * therefore need not know which kind it has, apart from resetIdentity() and getIdentityForUri(),
 * which do nothing useful on an alias.
 */
#pragma once
// The user's identities as the SIP stack knows them: the public URI, the
// associated URIs of the network, GRUUs and instance id for the Contact,
// service routes, Max-Forwards, realm and credentials. SIPStackIdentityImpl is
// the full identity; SIPStackIdentityAlias is a light view of one under
// another of the user's URIs.
#include <atomic>
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"
#include "SIP/Stack/MD5Authenticator.h"
#include "SIP/Types/Uri.h"

namespace SIP {

// Reference-counted interface, held through SmartPtr. Several getters return references or
// pointers into the object, so the caller must keep its own SmartPtr for as long as it uses the
// result.
class SIPStackIdentity : public virtual RefCounter {
 public:
  // Contact mask bits.
  enum ContactMask : uint32_t { NO_INSTANCE_CONTACT = 1, NO_TEMP_GRUU = 2, NO_PUB_GRUU = 4 };

  ~SIPStackIdentity() override = default;
  virtual const Uri& getUri() const = 0;
  // A null argument gives false. Otherwise the same object, or a main URI that matches the other's
  // getUri(), counts as the same identity.
  virtual bool isSameIdentity(SAL::SmartPtr<SIPStackIdentity> other) = 0;
  virtual bool isAuthenticationEnabled() = 0;
  virtual bool isRegistered() = 0;
  virtual void setRegistered(bool registered) = 0;
  virtual int getMaxForwards() = 0;
  virtual void setMaxForwards(int value) = 0;
  virtual bool isAssociatedUri(const Uri& uri) = 0;
  virtual void resetIdentity(const Uri& uri) = 0;
  // The main URI as it stood at the end of the last resetIdentity(). Later changes by
  // addIdentity() or setDisplayName() do not reach it.
  virtual const Uri& getOriginalUri() = 0;
  virtual Uri getContactUri() = 0;
  // Replaces the whole mask, so bits to be kept must be passed again. For example, 1 | 4 = 5
  // leaves out the instance id and the public GRUU but still allows a temporary GRUU.
  virtual void setContactMask(uint32_t mask) = 0;
  // Just the scheme of the argument is used. The full identity falls back to its main URI when no
  // associated URI has that scheme.
  virtual const Uri& getUriForScheme(const Uri& uri) = 0;
  virtual const Uri& getIdentityUri() const = 0;
  virtual void setDisplayName(const aString& name) = 0;
  // Returns the live array, not a copy. Edits made through it do not refresh the map behind
  // getUriForScheme(); addIdentity() and setDisplayName() do.
  virtual SAL::Array<Uri>& getAssociatedUris() = 0;
  virtual void addIdentity(const Uri& uri) = 0;
  virtual bool hasServiceRoute() = 0;
  virtual SAL::Array<aString>& getServiceRoutes() = 0;
  virtual void setServiceRoutes(const SAL::Array<aString>& routes) = 0;
  virtual const aString& getAuthenticationRealm() = 0;
  virtual void setAuthenticationRealm(const char* realm) = 0;
  // Falls back to the authentication realm while no preferred realm is set.
  virtual const aString& getPreferredRealm() = 0;
  virtual void setPreferredRealm(const char* realm) = 0;
  virtual void setCredentials(const char* user, const char* password, const char* realm) = 0;
  virtual void setAKACredentials(const char* user, const char* key, const char* amf, const char* op,
                                 const char* realm) = 0;
  virtual void resetCredentials() = 0;
  // The authenticator belongs to the identity. The caller must not delete it or use it after
  // letting go of the identity.
  virtual MD5Authenticator* getAuthenticator() = 0;
  virtual uint8_t getFlags() = 0;
  virtual void setFlags(uint8_t flags) = 0;
  virtual void setAuthenticationEnabled(bool enabled) = 0;
  virtual aString getInstanceId() = 0;
  virtual void setInstanceId(const aString& id) = 0;
  // Builds the URN that getImeiSvUrn() returns. It does not change the instance id.
  virtual void storeImeiSv(const char* imei, const char* softwareVersion) = 0;
  virtual aString getImeiSvUrn() = 0;
  virtual aString getSipInstance() = 0;
  virtual void setQValue(const char* value) = 0;
  virtual aString getQValue() = 0;
  // Marks the current main URI as a placeholder, which the next sip URI passed to addIdentity()
  // may replace.
  virtual void setTemporary() = 0;
  virtual void setPubGruu(const Uri& uri) = 0;
  virtual void setTempGruu(const Uri& uri) = 0;
  virtual void clearTempGruu() = 0;
  // Gives a view of the identity under the given URI. Call it on a full identity, since an alias
  // returns null.
  virtual SAL::SmartPtr<SIPStackIdentity> getIdentityForUri(const Uri& uri) = 0;
};

// The full identity, which owns the state. Its public URI methods take m_pLock themselves, while
// rebuildUriByScheme() relies on its caller to hold it.
class SIPStackIdentityImpl : public SIPStackIdentity {
 public:
  explicit SIPStackIdentityImpl(const Uri& uri);
  ~SIPStackIdentityImpl() override;

  const Uri& getUri() const override { return m_uri; }
  bool isSameIdentity(SAL::SmartPtr<SIPStackIdentity> other) override;
  // Both conditions are needed: the flag starts as true, yet the answer stays false until a realm
  // is known.
  bool isAuthenticationEnabled() override { return m_bAuthenticationEnabled && !m_authenticationRealm.isEmpty(); }
  bool isRegistered() override { return m_bRegistered.load(); }
  void setRegistered(bool registered) override { m_bRegistered.store(registered); }
  int getMaxForwards() override { return m_nMaxForwards; }
  void setMaxForwards(int value) override { m_nMaxForwards = value; }
  bool isAssociatedUri(const Uri& uri) override;
  void resetIdentity(const Uri& uri) override;
  const Uri& getOriginalUri() override { return m_originalUri; }
  Uri getContactUri() override;
  void setContactMask(uint32_t mask) override { m_nContactMask = mask; }
  const Uri& getUriForScheme(const Uri& uri) override;
  const Uri& getIdentityUri() const override { return m_uri; }
  void setDisplayName(const aString& name) override;
  SAL::Array<Uri>& getAssociatedUris() override { return m_associatedUris; }
  void addIdentity(const Uri& uri) override;
  bool hasServiceRoute() override { return m_serviceRoutes.size() > 0; }
  SAL::Array<aString>& getServiceRoutes() override { return m_serviceRoutes; }
  void setServiceRoutes(const SAL::Array<aString>& routes) override;
  const aString& getAuthenticationRealm() override { return m_authenticationRealm; }
  void setAuthenticationRealm(const char* realm) override;
  const aString& getPreferredRealm() override;
  // Null clears the realm, which sends getPreferredRealm() back to the authentication realm.
  void setPreferredRealm(const char* realm) override { m_preferredRealm = realm ? realm : ""; }
  void setCredentials(const char* user, const char* password, const char* realm) override {
    m_authenticator.setCredentials(user, password, realm);
  }
  void setAKACredentials(const char* user, const char* key, const char* amf, const char* op,
                         const char* realm) override {
    m_authenticator.setAKACredentials(user, key, amf, op, realm);
  }
  void resetCredentials() override { m_authenticator.reset(); }
  MD5Authenticator* getAuthenticator() override { return &m_authenticator; }
  uint8_t getFlags() override { return m_nFlags; }
  void setFlags(uint8_t flags) override { m_nFlags = flags; }
  void setAuthenticationEnabled(bool enabled) override { m_bAuthenticationEnabled = enabled; }
  aString getInstanceId() override { return m_instanceId; }
  void setInstanceId(const aString& id) override { m_instanceId = id; }
  void storeImeiSv(const char* imei, const char* softwareVersion) override;
  aString getImeiSvUrn() override { return m_imeiSvUrn; }
  aString getSipInstance() override { return m_instanceId; }
  void setQValue(const char* value) override {
    // Null keeps the previous value here, unlike the realm setters, where it clears.
    if (value) m_qValue = value;
  }
  aString getQValue() override { return m_qValue; }
  void setTemporary() override { m_bTemporary = true; }
  void setPubGruu(const Uri& uri) override;
  void setTempGruu(const Uri& uri) override;
  void clearTempGruu() override;
  SAL::SmartPtr<SIPStackIdentity> getIdentityForUri(const Uri& uri) override;

 private:
  void rebuildUriByScheme();  // m_pLock held

  bool m_bAuthenticationEnabled = true;
  // Set by the client's state changes on its threads, read by the stack's.
  std::atomic<bool> m_bRegistered{false};
  // Guarded by m_pLock: the URI, associated URIs, scheme map, GRUUs, mask
  // and temporary flag.
  SipUri m_uri;
  // Copied from m_uri after the main URI has been entered.
  SipUri m_originalUri;
  SipUri m_tempGruu;
  SipUri m_pubGruu;
  // A combination of ContactMask bits; 0 allows every form of Contact.
  uint32_t m_nContactMask = 0;
  // Order matters, because the first URI of a scheme is preferred in m_uriByScheme. A reset puts
  // the main URI first.
  SAL::Array<Uri> m_associatedUris;
  SAL::Array<aString> m_serviceRoutes;
  // Derived from m_associatedUris and m_authenticationRealm. It is rebuilt as a whole and not
  // edited entry by entry.
  SAL::Map<aString, Uri> m_uriByScheme{17};
  // 70 is the initial value that the SIP standard recommends for Max-Forwards.
  int m_nMaxForwards = 70;
  aString m_authenticationRealm;
  aString m_preferredRealm;
  MD5Authenticator m_authenticator;
  uint8_t m_nFlags = 0;
  SAL::Mutex m_pLock;
  aString m_instanceId;
  // Set by setTemporary(); cleared by a reset or when addIdentity() receives a sip URI.
  bool m_bTemporary = false;
  aString m_qValue;
  aString m_imeiSvUrn;
};

// A view under another URI. It has no lock, realm or credentials of its own and relies on the
// identity behind it for them.
class SIPStackIdentityAlias : public SIPStackIdentity {
 public:
  SIPStackIdentityAlias(SIPStackIdentity* identity, const Uri& uri);
  ~SIPStackIdentityAlias() override;

  const Uri& getUri() const override { return m_uri; }
  // The comparison is made by the identity behind the alias, so it starts from that identity's URI
  // and not from m_uri.
  bool isSameIdentity(SAL::SmartPtr<SIPStackIdentity> other) override { return m_identity->isSameIdentity(other); }
  bool isAuthenticationEnabled() override { return m_identity->isAuthenticationEnabled(); }
  bool isRegistered() override { return m_identity->isRegistered(); }
  void setRegistered(bool registered) override { m_identity->setRegistered(registered); }
  int getMaxForwards() override { return m_identity->getMaxForwards(); }
  void setMaxForwards(int value) override { m_identity->setMaxForwards(value); }
  bool isAssociatedUri(const Uri& uri) override { return m_identity->isAssociatedUri(uri); }
  // Ignored on purpose as far as shared state goes: passing it on would wipe the associated URIs,
  // routes and GRUUs for every other holder of the identity.
  void resetIdentity(const Uri& uri) override { (void)uri; }
  const Uri& getOriginalUri() override { return m_identity->getOriginalUri(); }
  Uri getContactUri() override;
  void setContactMask(uint32_t mask) override { m_identity->setContactMask(mask); }
  // An alias stands for one URI, so it answers with that one whatever scheme is asked for.
  const Uri& getUriForScheme(const Uri& uri) override {
    (void)uri;
    return m_uri;
  }
  const Uri& getIdentityUri() const override { return m_uri; }
  // Renames the shared identity. The display name inside the alias's own m_uri stays as it was.
  void setDisplayName(const aString& name) override { m_identity->setDisplayName(name); }
  SAL::Array<Uri>& getAssociatedUris() override { return m_identity->getAssociatedUris(); }
  void addIdentity(const Uri& uri) override { m_identity->addIdentity(uri); }
  bool hasServiceRoute() override { return m_identity->hasServiceRoute(); }
  SAL::Array<aString>& getServiceRoutes() override { return m_identity->getServiceRoutes(); }
  void setServiceRoutes(const SAL::Array<aString>& routes) override { m_identity->setServiceRoutes(routes); }
  const aString& getAuthenticationRealm() override { return m_identity->getAuthenticationRealm(); }
  void setAuthenticationRealm(const char* realm) override { m_identity->setAuthenticationRealm(realm); }
  const aString& getPreferredRealm() override { return m_identity->getPreferredRealm(); }
  void setPreferredRealm(const char* realm) override { m_identity->setPreferredRealm(realm); }
  void setCredentials(const char* user, const char* password, const char* realm) override {
    m_identity->setCredentials(user, password, realm);
  }
  void setAKACredentials(const char* user, const char* key, const char* amf, const char* op,
                         const char* realm) override {
    m_identity->setAKACredentials(user, key, amf, op, realm);
  }
  void resetCredentials() override { m_identity->resetCredentials(); }
  MD5Authenticator* getAuthenticator() override { return m_identity->getAuthenticator(); }
  uint8_t getFlags() override { return m_identity->getFlags(); }
  void setFlags(uint8_t flags) override { m_identity->setFlags(flags); }
  void setAuthenticationEnabled(bool enabled) override { m_identity->setAuthenticationEnabled(enabled); }
  aString getInstanceId() override { return m_identity->getInstanceId(); }
  void setInstanceId(const aString& id) override { m_identity->setInstanceId(id); }
  void storeImeiSv(const char* imei, const char* softwareVersion) override {
    m_identity->storeImeiSv(imei, softwareVersion);
  }
  aString getImeiSvUrn() override { return m_identity->getImeiSvUrn(); }
  aString getSipInstance() override { return m_identity->getSipInstance(); }
  void setQValue(const char* value) override { m_identity->setQValue(value); }
  aString getQValue() override { return m_identity->getQValue(); }
  void setTemporary() override { m_identity->setTemporary(); }
  void setPubGruu(const Uri& uri) override { m_identity->setPubGruu(uri); }
  void setTempGruu(const Uri& uri) override { m_identity->setTempGruu(uri); }
  void clearTempGruu() override { m_identity->clearTempGruu(); }
  // Aliases are not derived from aliases. Callers must be ready for null here.
  SAL::SmartPtr<SIPStackIdentity> getIdentityForUri(const Uri& uri) override {
    (void)uri;
    return nullptr;
  }

 private:
  // A counted reference, so the identity outlives its aliases. The identity keeps no pointer back,
  // so no cycle arises.
  SAL::SmartPtr<SIPStackIdentity> m_identity;
  // Set at construction and not changed by any method of the alias.
  SipUri m_uri;
};

}  // namespace SIP
