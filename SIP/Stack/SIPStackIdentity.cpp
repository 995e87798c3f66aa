// The user's identities: the full identity and its per-URI alias.
#include "SIP/Stack/SIPStackIdentity.h"

#include <cstring>

#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"

// Keeps the URIs, realms, GRUUs and device ids of one user and builds the Contact address from
// them. A full identity starts in resetIdentity(), which clears the registration state and enters
// the main URI through addIdentity(). From then on addIdentity() grows the associated list, and a
// map derived from that list answers lookups by scheme. getIdentityForUri() hands out the identity
// itself or a small alias that refers back to it. The URI data is changed under m_pLock.
SAL_LOG_CHANNEL(getIdentityLog, "sip.stack.identity")

namespace SIP {

using SAL::ConfigurationStore;

SIPStackIdentityImpl::SIPStackIdentityImpl(const Uri& uri) {
  SAL_LOG_DEBUG(getIdentityLog, "SIPStackIdentityImpl(%p): %s", static_cast<void*>(this), uri.getAddress().c_str());
  resetIdentity(uri);
}

SIPStackIdentityImpl::~SIPStackIdentityImpl() {
  SAL_LOG_DEBUG(getIdentityLog, "~SIPStackIdentityImpl(%p): %s", static_cast<void*>(this),
                m_uri.getAddress().c_str());
}

bool SIPStackIdentityImpl::isSameIdentity(SAL::SmartPtr<SIPStackIdentity> other) {
  if (!other) return false;
  if (other.get() == this) return true;
  return m_uri.matches(other->getUri());
}

bool SIPStackIdentityImpl::isAssociatedUri(const Uri& uri) {
  SAL::MutexLock lock(m_pLock);
  return m_associatedUris.find(uri) >= 0;
}

// Starts the identity over on a new URI; the constructor takes the same path. The instance id,
// Contact mask, q value and credentials are not touched here, so they carry over.
void SIPStackIdentityImpl::resetIdentity(const Uri& uri) {
  SAL_LOG_INFO(getIdentityLog, "uri: %s", uri.getAddress().c_str());
  {
    SAL::MutexLock lock(m_pLock);
    m_associatedUris.setSize(0);
    m_uriByScheme.removeAll();
    m_bTemporary = false;
    m_bRegistered = false;
    m_serviceRoutes.setSize(0);
    m_tempGruu.clear();
    m_pubGruu.clear();
    m_authenticationRealm.empty();
    m_preferredRealm.empty();
    m_uri = uri;
  }
  // The scope above has released m_pLock, because addIdentity() takes it itself. The call enters
  // the main URI as the first associated URI, so isAssociatedUri() is true for it as well. The
  // temporary flag is already false, so m_uri cannot be replaced on the way.
  addIdentity(m_uri);
  SAL::MutexLock lock(m_pLock);
  m_originalUri = m_uri;
}

// Picks the Contact by priority: public GRUU, then temporary GRUU, then the main URI with the
// instance id added if there is one. Each step can be masked out. With mask 4 a valid public GRUU
// is skipped and a valid temporary one is returned.
Uri SIPStackIdentityImpl::getContactUri() {
  SAL::MutexLock lock(m_pLock);
  if (m_pubGruu.isValid() && !(m_nContactMask & NO_PUB_GRUU)) return m_pubGruu;
  if (m_tempGruu.isValid() && !(m_nContactMask & NO_TEMP_GRUU)) return m_tempGruu;
  Uri contact(m_uri);
  if (!m_instanceId.isEmpty() && !(m_nContactMask & NO_INSTANCE_CONTACT)) {
    if (ConfigurationStore::getInt("Stack.Gruu", 0) != 0) {
      contact.setUriParameter("gr", m_instanceId);
    } else {
      contact.setHdrParameter("+sip.instance", aString::formatted("<%s>", m_instanceId.c_str()));
    }
  }
  return contact;
}

const Uri& SIPStackIdentityImpl::getUriForScheme(const Uri& uri) {
  SAL::MutexLock lock(m_pLock);
  if (auto* node = m_uriByScheme.findNode(uri.getScheme())) return node->value;
  return m_uri;
}

void SIPStackIdentityImpl::setDisplayName(const aString& name) {
  SAL::MutexLock lock(m_pLock);
  m_uri.setDisplayName(name);
  for (int i = 0; i < m_associatedUris.size(); ++i) {
    if (!(m_associatedUris[i].getDisplayName() == name)) m_associatedUris[i].setDisplayName(name);
  }
  // The scheme map holds copies of the URIs, so they would keep the old name without a rebuild.
  rebuildUriByScheme();
}

void SIPStackIdentityImpl::addIdentity(const Uri& uri) {
  SAL::MutexLock lock(m_pLock);
  // A temporary identity gives way to the first sip URI added. A different URI becomes the main
  // one and empties the list; a matching one just ends the temporary state. A tel URI does not
  // enter this branch and leaves the flag set.
  if (m_bTemporary && uri.getScheme().compareNoCase("sip") == 0) {
    if (uri.matches(m_uri)) {
      SAL_LOG_WARN(getIdentityLog, "Received P-Associated-URI with our temporary identity");
    } else {
      m_associatedUris.setSize(0);
      m_uri = uri;
    }
    m_bTemporary = false;
  }
  if (m_associatedUris.find(uri) < 0) {
    Uri copy(uri);
    if (copy.getDisplayName().isEmpty() && !m_uri.getDisplayName().isEmpty()) {
      SAL_LOG_DEBUG(getIdentityLog, "Copy display name '%s' from main identity", m_uri.getDisplayName().c_str());
      copy.setDisplayName(m_uri.getDisplayName());
    }
    m_associatedUris.add(copy);
    rebuildUriByScheme();
  }
}

void SIPStackIdentityImpl::rebuildUriByScheme() {
  m_uriByScheme.removeAll();
  for (int i = 0; i < m_associatedUris.size(); ++i) {
    const Uri& uri = m_associatedUris[i];
    auto* node = m_uriByScheme.findNode(uri.getScheme());
    if (!node) {
      m_uriByScheme[uri.getScheme()] = uri;
      continue;
    }
    if (uri.getScheme() == "sip" || uri.getScheme() == "sips") {
      if (!(node->value.getHost() == m_authenticationRealm) && uri.getHost() == m_authenticationRealm)
        node->value = uri;
    }
  }
}

void SIPStackIdentityImpl::setServiceRoutes(const SAL::Array<aString>& routes) {
  SAL::MutexLock lock(m_pLock);
  // The old list is emptied before the copy, so the argument must not be the array that
  // getServiceRoutes() returns.
  m_serviceRoutes.setSize(0);
  for (int i = 0; i < routes.size(); ++i) m_serviceRoutes.add(routes[i]);
}

void SIPStackIdentityImpl::setAuthenticationRealm(const char* realm) {
  SAL_LOG_INFO(getIdentityLog, "%s", realm ? realm : "");
  m_authenticationRealm = realm ? realm : "";
}

const aString& SIPStackIdentityImpl::getPreferredRealm() {
  return m_preferredRealm.isEmpty() ? m_authenticationRealm : m_preferredRealm;
}

void SIPStackIdentityImpl::storeImeiSv(const char* imei, const char* softwareVersion) {
  aString version(softwareVersion ? softwareVersion : "");
  // Zeros are put in front until there are two characters: "5" becomes "05" and an empty version
  // "00". A longer version is cut to its first two by %.2s below.
  while (version.getLength() < 2) {
    aString padded("0");
    padded.append(version.c_str());
    version = padded;
  }
  const aString text(imei ? imei : "");
  const int length = text.getLength();
  // The text is split into 8 and 6 characters, and a fixed 0 takes the last place. For example,
  // 490154203237518 with version "05" gives 49015420-323751-0;svn=05. Both lengths are clamped, so
  // a short or null IMEI gives shorter or empty parts.
  const aString code = text.left(length < 8 ? length : 8);
  const aString serial = length > 8 ? text.mid(8, length - 8 < 6 ? length - 8 : 6) : aString();
  m_imeiSvUrn.format("urn:gsma:imei:%s-%s-0;svn=%.2s", code.c_str(), serial.c_str(), version.c_str());
  SAL_LOG_INFO(getIdentityLog, "Storing IMEISV %s", m_imeiSvUrn.c_str());
}

void SIPStackIdentityImpl::setPubGruu(const Uri& uri) {
  SAL::MutexLock lock(m_pLock);
  m_pubGruu = uri;
}

void SIPStackIdentityImpl::setTempGruu(const Uri& uri) {
  SAL::MutexLock lock(m_pLock);
  m_tempGruu = uri;
}

void SIPStackIdentityImpl::clearTempGruu() {
  SAL::MutexLock lock(m_pLock);
  m_tempGruu.clear();
}

SAL::SmartPtr<SIPStackIdentity> SIPStackIdentityImpl::getIdentityForUri(const Uri& uri) {
  if (uri.matches(getIdentityUri())) return SAL::SmartPtr<SIPStackIdentity>(this);
  SAL::SmartPtr<SIPStackIdentity> alias;
  // attach() takes over the reference that new created, while the alias holds a counted reference
  // to this identity.
  alias.attach(new SIPStackIdentityAlias(this, uri));
  return alias;
}

// ---- alias ----

SIPStackIdentityAlias::SIPStackIdentityAlias(SIPStackIdentity* identity, const Uri& uri)
    : m_identity(identity), m_uri(uri) {}

SIPStackIdentityAlias::~SIPStackIdentityAlias() = default;

Uri SIPStackIdentityAlias::getContactUri() {
  Uri contact = m_identity->getContactUri();
  // A contact that still matches the identity's own URI gets the alias's user and host and keeps
  // its other parts, such as the instance id. One that does not match is returned unchanged.
  if (contact.matches(m_identity->getIdentityUri())) {
    contact.setUser(m_uri.getUser());
    contact.setHost(m_uri.getHost());
  }
  return contact;
}

}  // namespace SIP
