/*
 * Chooses the provisioning object the configuration asks for, and turns an OMA provisioning
 * document into configuration keys, a proxy address and a login identity. applyDoc drives the
 * reading: the parse helpers collect values in one key map, which is then written to the store
 * without its credentials, and the credentials build the identity. The order matters, because the
 * identity takes its instance UUID from the store just written. The factories are process-wide and
 * guarded by one mutex, while the identity and the proxy address belong to the object.
 */
#include "Enablers/Client/impl/ClientProvisioningImpl.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "Enablers/Client/impl/SIPClientImpl.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/SecretKeys.h"

SAL_LOG_CHANNEL(getProvLog, "provisioning")

using SAL::aString;
using SAL::ConfigurationStore;

namespace {

// Constructed on first use, so a registration made during static initialisation in another source
// file still finds a working mutex.
std::mutex& registryLock() {
  static std::mutex lock;
  return lock;
}
// Factories by configuration-key name, names compared exactly.
SAL::Map<aString, ClientProvisioningImpl::Factory>* g_registry = nullptr;
// Guarded by registryLock, like the registry; createInstance copies both pointers before using
// them.
ClientProvisioningImpl::Factory g_autoconfigFactory = nullptr;
ClientProvisioningImpl::Factory g_autoconfigSecondaryFactory = nullptr;

SAL::SmartPtr<Provisioning> makeDocumentReader() {
  SAL::SmartPtr<Provisioning> object;
  object.attach(new ClientProvisioningImpl);
  return object;
}

// A missing attribute reads as empty text, so the parsers need no null checks.
aString attr(const TiXmlElement& element, const char* name) {
  const char* value = element.Attribute(name);
  return aString(value ? value : "");
}

bool equalNoCase(const aString& a, const char* b) { return a.compareNoCase(b) == 0; }

// The parameters of a characteristic, in document order.
template <class Fn>
void forEachParam(const TiXmlElement& parent, Fn fn) {
  for (const TiXmlElement* p = parent.FirstChildElement("param"); p; p = p->NextSiblingElement("param"))
    fn(attr(*p, "name"), attr(*p, "value"));
}

// Visits direct children only, so a parser that needs a deeper level calls this again on the
// child. A missing type arrives as empty text.
template <class Fn>
void forEachCharacteristic(const TiXmlElement& parent, Fn fn) {
  for (const TiXmlElement* c = parent.FirstChildElement("characteristic"); c;
       c = c->NextSiblingElement("characteristic"))
    fn(*c, attr(*c, "type"));
}

// The document's value, or the "OverrideOma[prefix + name]" value when the
// store has one.
aString overridden(const char* prefix, const aString& name, const aString& value) {
  // With the prefix "APPLICATION/IM/" and the name "ftThumb" the key is
  // "OverrideOma[APPLICATION/IM/ftThumb]". This runs only for parameters the document contains, so
  // an override cannot add a missing one here.
  aString key = aString::formatted("OverrideOma[%s%s]", prefix, name.c_str());
  aString replacement;
  if (!ConfigurationStore::getValue(key.c_str(), replacement)) return value;
  SAL_LOG_DEBUG(getProvLog, "%s%s value overriden by OverrideOma to %s", prefix, name.c_str(),
                SAL::displayConfigValue(name.c_str(), replacement.c_str()).c_str());
  return replacement;
}

// Ties a document parameter to the configuration key that receives its value. lookupRow ignores
// case, returns the first match and gives null for a parameter without a row, which the callers
// then skip.
struct Row {
  const char* parameter;
  const char* key;
};

const char* lookupRow(const Row* rows, size_t count, const aString& name) {
  for (size_t i = 0; i < count; ++i)
    if (equalNoCase(name, rows[i].parameter)) return rows[i].key;
  return nullptr;
}

// Parameters directly below APPLICATION. Their keys can also be set by a built-in profile, for
// example SIP.Transport.T1, and the document's value is then written over it.
const Row kApplicationRows[] = {
    {"Timer_T1", "SIP.Transport.T1"},
    {"Timer_T2", "SIP.Transport.T2"},
    {"Home_Network_Domain_Name", "ulmar_domain"},
    {"Keep_Alive_Enabled", "SIP.KeepAlive"},
};

const Row kImRows[] = {
    {"imCapAlwaysON", "im_cap_always_on"},
    {"MaxSizeFileTr", "RCS.MAX_SIZE_FILE_TR"},
    {"conf-fcty-uri", "im_conf_factory_uri"},
    {"imWarnSF", "RCS.IM_WARN_SF"},
    {"MaxSize1to1", "RCS.MAX_SIZE_1_TO_1"},
    {"MaxSize1toM", "RCS.MAX_SIZE_1_TO_M"},
    {"ftWarnSize", "RCS.FT_WARN_SIZE"},
    {"deferred-msg-func-uri", "RCS.DeferredFunctionPai"},
    {"max_adhoc_group_size", "max_adhoc_group_size"},
    {"imSessionStart", "RCS.IM_SESSION_START"},
    {"autAccept", "autAccept"},
    {"ftPsiURI", "ftPsiURI"},
    {"ftRootURL", "ftRootURL"},
    {"ftOrgExpiry", "ftOrgExpiry"},
    {"ftAutAccept", "RCS.FT_AUTO_ACCEPT"},
    {"ftAutAccMaxSize", "RCS.FT_AUTO_ACCEPT_MAX_SIZE"},
    {"AutAcceptGroupChat", "RCS.AUTO_ACCEPT_GROUP_CHAT"},
    {"ftThumb", "RCS.FT.Thumbs.RFC5547"},
};

// The four keys here are also listed in isCredentialKey, which keeps them out of the store. A new
// row holding a credential needs an entry there too, or applyDoc would write its value to the
// store.
const Row kAppAuthRows[] = {
    {"UserName", "AuthUser"},
    {"UserPwd", "OverridePass"},
    {"Realm", "OverrideRealm"},
    {"AuthType", "AppAuth.AuthType"},
};

// Keys whose values only build the identity: never written to the store.
bool isCredentialKey(const aString& key) {
  // OverrideUser comes from parsePublicIdentities, the other four from kAppAuthRows. Ignoring case
  // matters because storeEach takes key names as the document spells them, so "overridepass" is
  // held back as well.
  static const char* const kKeys[] = {"OverrideUser", "OverridePass", "OverrideRealm", "AuthUser", "AppAuth.AuthType"};
  for (const char* k : kKeys)
    if (equalNoCase(key, k)) return true;
  return false;
}

void parseIm(const TiXmlElement& im, ClientProvisioningImpl::KeyMap& keys) {
  forEachParam(im, [&](const aString& name, const aString& documentValue) {
    const aString value = overridden("APPLICATION/IM/", name, documentValue);
    const char* key = lookupRow(kImRows, std::size(kImRows), name);
    if (!key) return;
    keys[key] = value;
    // The two thumbnail forms exclude each other: ftThumb "1" sets the RFC5547 key to "1" and the
    // Fendal key to "0". With "0", or text that is not a number, the Fendal key is not touched.
    if (equalNoCase(name, "ftThumb") && std::strtol(value.c_str(), nullptr, 10) != 0)
      keys["RCS.FT.Thumbs.Fendal"] = "0";
  });
}

void parsePresence(const TiXmlElement& presence) {
  forEachCharacteristic(presence, [&](const TiXmlElement& child, const aString& type) {
    if (type != "VIPCONTACTS") return;
    forEachParam(child, [&](const aString& name, const aString& value) {
      if (equalNoCase(name, "NonVipPollPeriodSetting") || equalNoCase(name, "NonVipMaxPollPerPeriod")) {
        // These two values bypass the key map and go to the store at once, under the name as the
        // document spells it, so they are written before the keys that applyDoc collects.
        SAL::ConfigurationStoreLock lock;
        ConfigurationStore::setString(name.c_str(), value.c_str());
      }
    });
  });
}

void parseCapDiscovery(const TiXmlElement& cap, ClientProvisioningImpl::KeyMap& keys) {
  forEachParam(cap, [&](const aString& name, const aString& value) {
    if (equalNoCase(name, "pollingPeriod")) {
      keys["polling_period"] = value;
    } else if (equalNoCase(name, "capInfoExpiry")) {
      keys["capability_info_expiry"] = value;
    } else if (equalNoCase(name, "defaultDisc")) {
      // Only "1" selects rfc5367; other text, even empty, selects options. In both cases presence
      // is switched on, also where a profile had set Client.Presence=0.
      keys["discovery_mechanism"] = value == "1" ? "rfc5367" : "options";
      keys["Client.Presence"] = "1";
    }
  });
}

// Needs no table: each parameter becomes a key made of the prefix and its name. When a name occurs
// twice, the later value replaces the earlier one.
void storeEach(const TiXmlElement& parent, const char* prefix, ClientProvisioningImpl::KeyMap& keys) {
  forEachParam(parent, [&](const aString& name, const aString& value) { keys[aString(prefix) + name] = value; });
}

void parseOther(const TiXmlElement& other, ClientProvisioningImpl::KeyMap& keys) {
  aString uuid;
  forEachParam(other, [&](const aString& name, const aString& value) {
    if (equalNoCase(name, "endUserConfReqId")) {
      // The prefix test ignores case, so "SIP:user@host" is kept as it is, while "user@host" gets
      // "sip:" in front.
      keys["Eucr.Identity"] = value.startsWithNoCase("sip:") ? value : aString("sip:") + value;
    } else if (equalNoCase(name, "uuid_Value")) {
      uuid = value;
    }
  });
  // Done after the loop, once the parameter has been found wherever it stands. The UUID is stored
  // even when the switch stays off.
  if (!uuid.isEmpty()) {
    keys["Stack.SipInstance.UUID"] = uuid;
    // isExplicitlySet tells a deliberate 0 from a key that was never set, since getInt returns 0
    // for both. The store is read before applyDoc writes this document's keys, so the test sees
    // the earlier settings.
    if (ConfigurationStore::isExplicitlySet("Stack.SipInstance") && ConfigurationStore::getInt("Stack.SipInstance", 0) == 0) {
      SAL_LOG_WARN(getProvLog, "sip.instance UUID found in OMA DM document, but Stack.SipInstance is explicitly set to 0");
    } else {
      SAL_LOG_INFO(getProvLog, "sip.instance UUID found in OMA DM document, Setting Stack.SipInstance=1");
      keys["Stack.SipInstance"] = "1";
    }
  }
  forEachCharacteristic(other, [&](const TiXmlElement& child, const aString& type) {
    if (type == "transportProto") {
      // These values stand in for a parameter the document leaves out. With only psMedia=MSRP the
      // pair is MSRP and MSRPoTLS, giving "2"; with only wifiMedia=MSRP it is MSRP twice, giving
      // "0".
      aString psMedia("MSRP"), wifiMedia("MSRPoTLS");
      bool present = false;
      forEachParam(child, [&](const aString& name, const aString& rawValue) {
        // Both spellings of plain MSRP become one here, so the comparisons below need to test only
        // "MSRP".
        const aString value = rawValue == "MSRPoTCP" ? aString("MSRP") : rawValue;
        if (equalNoCase(name, "psMedia")) {
          psMedia = value;
          present = true;
        } else if (equalNoCase(name, "wifiMedia")) {
          wifiMedia = value;
          present = true;
        }
      });
      // Leaves the lambda for this characteristic only; the siblings are still visited. Without
      // either parameter the key must stay unset, or the defaults above would write "2".
      if (!present) return;
      if (psMedia == "MSRP" && wifiMedia == "MSRP") {
        keys["MediaDialog.MSRPoTLS"] = "0";
      } else if (psMedia == "MSRP" && wifiMedia == "MSRPoTLS") {
        keys["MediaDialog.MSRPoTLS"] = "2";
      } else if (psMedia == "MSRPoTLS") {
        // Here wifiMedia does not matter. A combination that none of the three branches covers
        // leaves the key unset.
        keys["MediaDialog.MSRPoTLS"] = "1";
      }
    } else if (equalNoCase(type, "fendal-tech")) {
      storeEach(child, "", keys);
    } else if (type == "Carrabel" || type == " Carrabel") {
      // Direct parameters of the characteristic get the prefix "Ravlin." and those of a nested
      // sivvon get "Carrabel.Sivvon."; storeEach does not descend, so the nested ones are not
      // stored twice.
      forEachCharacteristic(child, [&](const TiXmlElement& nested, const aString& nestedType) {
        if (equalNoCase(nestedType, "sivvon")) storeEach(nested, "Carrabel.Sivvon.", keys);
      });
      storeEach(child, "Ravlin.", keys);
    }
  });
}

void parsePcscf(const TiXmlElement& lbo, SIP::ImsMo& imsMo) {
  aString address;
  // Applies when the document gives no AddressType.
  aString type("FQDN");
  forEachParam(lbo, [&](const aString& name, const aString& value) {
    if (equalNoCase(name, "Address")) {
      address = value;
    } else if (equalNoCase(name, "AddressType")) {
      type = value;
    }
  });
  SAL_LOG_DEBUG(getProvLog, "P-CSCF type '%s' address '%s'", type.c_str(), address.c_str());
  // A host name with a port, such as "host:5070", cannot be kept as a bare name. Clearing the type
  // sends it to the numeric branch below, where host and port are parsed apart.
  if (type == "FQDN" && address.find(':') >= 0) {
    SAL_LOG_WARN(getProvLog, "Type is FQDN but addr contains a port number");
    type.empty();
  }
  // Starts from a fresh value so that nothing of an earlier address entry remains; with several
  // entries in a document the last one counts.
  imsMo = SIP::ImsMo();
  if (type == "FQDN") {
    imsMo.kind = SIP::ImsMo::kFqdn;
    imsMo.name = address;
    return;
  }
  imsMo.kind = SIP::ImsMo::kNumeric;
  SAL::_parseHostPort(address.c_str(), &imsMo.address, 1, SAL::HOST_FAMILY_ANY, 0);
  // Without a port given, the TLS proxy built from it takes 5061 instead.
  imsMo.portDefaulted = imsMo.address.getPort() == 0;
  // portDefaulted has to be worked out before this line, because afterwards the port is no longer
  // 0. An address without a port ends with 5060 and the flag set; one with port 5070 keeps it and
  // leaves the flag false.
  if (imsMo.address.getPort() == 0) imsMo.address.setPort(5060);
  SAL_LOG_DEBUG(getProvLog, "Parsed to %s", imsMo.address.toString(true).c_str());
}

void parsePublicIdentities(const TiXmlElement& list, ClientProvisioningImpl::KeyMap& keys) {
  bool found = false;
  forEachParam(list, [&](const aString& name, const aString& value) {
    // The first SIP identity of the list wins, and others, such as tel: URIs, are passed over. The
    // flag covers one list only, so a second list in the document can replace the user.
    if (found || !equalNoCase(name, "Public_user_Identity") || !value.startsWithNoCase("sip:")) return;
    keys["OverrideUser"] = value;
    found = true;
  });
}

aString mapValue(const ClientProvisioningImpl::KeyMap& keys, const char* key) {
  aString value;
  keys.lookup(aString(key), value);
  return value;
}

}  // namespace

ClientProvisioningImpl::ClientProvisioningImpl() = default;
ClientProvisioningImpl::~ClientProvisioningImpl() = default;

// Registering a name again replaces its factory. A null factory returns false, and createInstance
// then passes over that name.
bool ClientProvisioningImpl::registerFactory(const char* name, Factory factory) {
  std::lock_guard<std::mutex> lock(registryLock());
  if (!g_registry) g_registry = new SAL::Map<aString, Factory>;
  (*g_registry)[aString(name)] = factory;
  return factory != nullptr;
}

void ClientProvisioningImpl::setAutoconfigFactories(Factory primary, Factory secondary) {
  std::lock_guard<std::mutex> lock(registryLock());
  g_autoconfigFactory = primary;
  g_autoconfigSecondaryFactory = secondary;
}

SAL::SmartPtr<Provisioning> ClientProvisioningImpl::createInstance() {
  SAL::Array<aString> names;
  SAL::Array<Factory> factories;
  Factory primary, secondary;
  {
    // The entries are copied and the lock is released before a factory runs. The mutex is not
    // recursive, so a factory that registered another one while it was held would deadlock.
    std::lock_guard<std::mutex> lock(registryLock());
    if (g_registry) {
      for (auto& node : *g_registry) {
        names.add(node.key);
        factories.add(node.value);
      }
    }
    primary = g_autoconfigFactory;
    secondary = g_autoconfigSecondaryFactory;
  }
  for (int i = 0; i < names.size(); ++i) {
    const int32_t value = ConfigurationStore::getInt(names[i].c_str(), 0);
    SAL_LOG_DEBUG(getProvLog, "%s => %d", names[i].c_str(), value);
    // A name counts when its key has a non-zero value in the store. A factory that returns null
    // does not end the search; the next name is tried.
    if (value != 0 && factories[i]) {
      SAL::SmartPtr<Provisioning> object = factories[i]();
      if (object) return object;
    }
  }
  // Reached only when no registered factory produced an object. Once this key is set the choice is
  // final: without a primary factory the result is null, and neither the second auto-configuration
  // nor the document reader is tried.
  if (ConfigurationStore::getInt("RCSe.Autoconfig", 0) != 0) {
    if (primary) return primary();
    SAL_LOG_WARN(getProvLog, "RCSe.Autoconfig is set but auto-configuration is not available");
    return nullptr;
  }
  if (ConfigurationStore::getInt("RCSe.Autoconfig.2nd", 0) != 0) {
    if (secondary) return secondary();
    SAL_LOG_WARN(getProvLog, "RCSe.Autoconfig.2nd is set but auto-configuration is not available");
    return nullptr;
  }
  // The plain document reader comes last, so it is used only when both auto-configuration keys are
  // 0 or absent.
  if (ConfigurationStore::getInt("OmaXml.Autoconfig", 0) != 0) return makeDocumentReader();
  return nullptr;
}

void ClientProvisioningImpl::notImplemented() { SAL_LOG_ERROR(getProvLog, "Not implemented"); }

int32_t ClientProvisioningImpl::resetProvisioningState() {
  SAL_LOG_ERROR(getProvLog, "Not implemented");
  return 0;
}

int32_t ClientProvisioningImpl::addHttpSsoAuthentication(const aString&) {
  SAL_LOG_ERROR(getProvLog, "Not implemented");
  return 0;
}

int32_t ClientProvisioningImpl::refreshHttpSsoToken(const aString&) {
  SAL_LOG_ERROR(getProvLog, "Not implemented");
  return 0;
}

// Without an identity the caller's pointer is cleared and -6 returned. The identity exists only
// after applyDoc has read a document with an authentication type or a password.
int32_t ClientProvisioningImpl::getMyIdentity(SAL::SmartPtr<SIP::ProvisionedIdentity>& identity) {
  identity = m_identity;
  if (m_identity) return 0;
  SAL_LOG_WARN(getProvLog, "Identity not set");
  return -6;
}

// Returns 0 even if no document has given a proxy address, so the caller has to judge by the value
// itself.
int32_t ClientProvisioningImpl::getImsMo(SIP::ImsMo& imsMo) {
  imsMo = m_imsMo;
  return 0;
}

void ClientProvisioningImpl::parseApplicationChar(const TiXmlElement& application, KeyMap& keys, SIP::ImsMo& imsMo) {
  forEachParam(application, [&](const aString& name, const aString& documentValue) {
    // Overrides are applied to these direct parameters and to those in IM; the other
    // characteristics below hand on the document's values unchanged.
    const aString value = overridden("APPLICATION/", name, documentValue);
    if (const char* key = lookupRow(kApplicationRows, std::size(kApplicationRows), name)) keys[key] = value;
  });
  // Each child type goes to its own parser, and unknown types are ignored. The upper-case names
  // compared with == must match exactly, while the later ones are matched without case. The
  // parsers share one key map, so a later characteristic replaces a value that an earlier one set
  // under the same key.
  forEachCharacteristic(application, [&](const TiXmlElement& child, const aString& type) {
    if (type.isEmpty()) return;
    if (type == "IM") {
      parseIm(child, keys);
    } else if (type == "PRESENCE") {
      parsePresence(child);
    } else if (type == "CAPDISCOVERY") {
      parseCapDiscovery(child, keys);
    } else if (type == "APPAUTH") {
      forEachParam(child, [&](const aString& name, const aString& value) {
        if (const char* key = lookupRow(kAppAuthRows, std::size(kAppAuthRows), name)) keys[key] = value;
      });
    } else if (type == "OTHER") {
      parseOther(child, keys);
    } else if (type == "LBO_P-CSCF_Address") {
      parsePcscf(child, imsMo);
    } else if (equalNoCase(type, "Public_user_identity_List")) {
      parsePublicIdentities(child, keys);
    } else if (equalNoCase(type, "Ext")) {
      forEachParam(child, [&](const aString& name, const aString& value) {
        if (equalNoCase(name, "MaxSizeImageShare")) keys["RCS.MAX_SIZE_IMAGE_SHARE"] = value;
      });
    } else if (equalNoCase(type, "SERVICEPROVIDEREXT")) {
      forEachCharacteristic(child, [&](const TiXmlElement& nested, const aString& nestedType) {
        if (equalNoCase(nestedType, "fendal-tech")) storeEach(nested, "", keys);
      });
    }
  });
}

// Returns 1 when an identity was made and 0 otherwise. A result of 0 does not mean that nothing
// happened: the configuration keys may have been stored and the proxy address replaced.
int32_t ClientProvisioningImpl::applyDoc(TiXmlDocument& document) {
  SAL_LOG_DEBUG(getProvLog, "");
  const TiXmlElement* root = document.RootElement();
  if (!root) return 0;

  // Values are gathered first and stored after the whole document is read, so a key found twice is
  // written once, with its last value. Several APPLICATION characteristics fill the same map.
  KeyMap keys;
  for (const TiXmlElement* c = root->FirstChildElement("characteristic"); c;
       c = c->NextSiblingElement("characteristic")) {
    const char* type = c->Attribute("type");
    if (type && std::strcmp(type, "APPLICATION") == 0) parseApplicationChar(*c, keys, m_imsMo);
  }

  for (auto& node : keys) {
    if (isCredentialKey(node.key)) {
      SAL_LOG_INFO(getProvLog, "Not setting config param %s", node.key.c_str());
      continue;
    }
    SAL_LOG_INFO(getProvLog, "Setting %s => %s", node.key.c_str(),
                 SAL::displayConfigValue(node.key.c_str(), node.value.c_str()).c_str());
    SAL::ConfigurationStoreLock lock;
    ConfigurationStore::setString(node.key.c_str(), node.value.c_str());
  }

  // Either credential key is enough to go on. Without both, an identity from an earlier document
  // stays in place and the listener is not called.
  if (!keys.contains(aString("AppAuth.AuthType")) && !keys.contains(aString("OverridePass"))) return 0;

  aString authType = mapValue(keys, "AppAuth.AuthType");
  // Upper-casing makes the comparisons below independent of the document's spelling. "Digest"
  // becomes "DIGEST" and takes the final branch, as does a type that is not recognised.
  if (authType.isEmpty()) authType = "Digest";
  authType.makeUpper();
  const aString user = mapValue(keys, "OverrideUser");
  const aString realm = mapValue(keys, "OverrideRealm");
  SAL::SmartPtr<SIP::ProvisionedIdentity> identity;
  if (authType == "EARLYIMS") {
    // The identity is built from the IMSI; the user and realm read from the document are not used
    // in this branch.
    identity.attach(new SIP::ProvisionedIdentity(SIP::SIPClientImpl::buildImsiIdentity()));
    identity->useEarlyIms();
  } else if (authType == "NETWORKAKA") {
    identity.attach(new SIP::ProvisionedIdentity(SIP::Uri(user)));
    if (!realm.isEmpty()) identity->setAuthenticationRealm(realm.c_str());
    // The second argument is left empty: a password in the document is not passed on for this
    // type.
    identity->setNetworkCredentials(mapValue(keys, "AuthUser"), aString(), realm);
  } else {
    identity.attach(new SIP::ProvisionedIdentity(SIP::Uri(user)));
    if (!realm.isEmpty()) identity->setAuthenticationRealm(realm.c_str());
    aString authUser = mapValue(keys, "AuthUser");
    // Without a UserName in the document, the login name is taken from the public URI, so a
    // document with only an identity and a password still gives usable digest credentials.
    if (authUser.isEmpty()) authUser = identity->getPublicUri().getAddress(false);
    identity->setDigestCredentials(authUser, mapValue(keys, "OverridePass"), realm);
  }
  m_identity = identity;

  // Read from the store, so this must follow the loop that writes the keys. It finds the UUID of
  // this document or, if it has none, one that was set before.
  const aString instance = ConfigurationStore::getString("Stack.SipInstance.UUID", "");
  if (!instance.isEmpty()) {
    SAL_LOG_INFO(getProvLog, "Setting sip.instance on the created identity");
    identity->setSipInstance(instance);
  }

  // The listener is called last, when the keys are stored and m_identity is set, so it can already
  // ask getMyIdentity for the new identity.
  if (hasHandler()) {
    SAL::SmartPtr<SIP::ProvisioningListener> listener = getHandler();
    listener->onProvisioningDocument(document);
  }
  return 1;
}
