// The client's reg-event subscription: binding changes of the user's
// registration turned into listener events and into the client's own
// reactions (network-initiated de-registration, shortened registration).
#include "Enablers/Client/impl/RegInfo3gpp.h"

#include "Enablers/Client/impl/SIPClientImpl.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Host.h"
#include "SAL/Utils/ConfigurationStore.h"

SAL_LOG_CHANNEL(getRegInfoLog, "reg.info.3gpp")

namespace SIP {

namespace {

const char kReginfoType[] = "application/reginfo+xml";
const char kRegEvent[] = "reg";

// The contacts under which the client registers the identity: the ones the
// registrar confirmed, and the one the next REGISTER carries.
SAL::Array<Uri> ourContacts(SIPClient* client, const SAL::SmartPtr<SIPStackIdentity>& identity) {
  SAL::Array<Uri> contacts;
  auto addOnce = [&contacts](const Uri& uri) {
    if (uri.getUriText().isEmpty()) return;
    for (int i = 0; i < contacts.size(); ++i)
      if (contacts[i].getUriText() == uri.getUriText()) return;
    contacts.add(uri);
  };
  if (auto* impl = dynamic_cast<SIPClientImpl*>(client)) {
    if (SAL::SmartPtr<Registration> registration = impl->getRegistration()) {
      if (Registration::InfoPtr info = registration->getInfo(identity)) {
        const SAL::Array<Uri> confirmed = info->getContacts();
        for (int i = 0; i < confirmed.size(); ++i) addOnce(confirmed[i]);
      }
    }
  }
  if (SAL::SmartPtr<SIPStack> stack = client->getStack()) addOnce(stack->getRegisterContact(identity));
  return contacts;
}

bool sameUser(const Uri& a, const Uri& b) { return a.getUser() == b.getUser(); }

enum CompareType { COMPARE_USER, COMPARE_HOST, COMPARE_USERPORT, COMPARE_SIP_INSTANCE };

// The method named by the text; false for a name it does not know.
bool compareTypeOf(const aString& name, CompareType& type) {
  const struct {
    const char* name;
    CompareType type;
  } kTypes[] = {{"user", COMPARE_USER},
                {"host", COMPARE_HOST},
                {"userport", COMPARE_USERPORT},
                {"sip.instance", COMPARE_SIP_INSTANCE}};
  for (const auto& entry : kTypes) {
    if (name.compareNoCase(entry.name) == 0) {
      type = entry.type;
      return true;
    }
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------- client link

SAL::SmartPtr<SIPClient> RegInfoClientLink::get() {
  SAL::MutexLock lock(m_lock);
  return SAL::SmartPtr<SIPClient>(m_client);
}

void RegInfoClientLink::clear() {
  SAL::MutexLock lock(m_lock);
  m_client = nullptr;
}

SAL::SmartPtr<RegInfoClientLink> RegInfoClientSlot::link(SIPClient* client) {
  SAL::MutexLock lock(m_lock);
  if (!m_link) m_link.attach(new RegInfoClientLink(m_detached ? nullptr : client));
  return m_link;
}

void RegInfoClientSlot::detach() {
  SAL::MutexLock lock(m_lock);
  m_detached = true;
  if (m_link) m_link->clear();
}

// ---------------------------------------------------------------- reg event

RegInfo3gpp::RegInfo3gpp(const SAL::SmartPtr<RegInfoClientLink>& client) : m_client(client) { m_nVersion = -1; }

RegInfo3gpp::~RegInfo3gpp() {
  ListenerList released;
  {
    SAL::MutexLock lock(m_lock);
    m_listeners.swap(released);
  }
}

void RegInfo3gpp::subscribeToRegInfo(SubscriptionPtr& out, const Uri& target, int32_t expires) {
  (void)target;
  out.clear();
  SAL::SmartPtr<SIPClient> client = m_client ? m_client->get() : SAL::SmartPtr<SIPClient>();
  SAL::SmartPtr<SubscriptionManager> subscriptions = client ? client->getSubscriptionManager() : nullptr;
  SAL::SmartPtr<SIPStackIdentity> identity = client ? client->getIdentity() : nullptr;
  if (!subscriptions || !identity) {
    SAL_LOG_WARN(getRegInfoLog, "No client, subscription manager or identity");
    return;
  }
  const Uri resource = identity->getUri();

  SubscriptionPtr existing = subscriptions->find(identity.get(), resource.getUriText().c_str(), kRegEvent);
  if (existing && Subscription::isActive(existing->getState())) {
    SAL_LOG_WARN(getRegInfoLog, "There seems to be an already active reg-info subscription; attempting to refresh");
    subscriptions->Resubscribe(existing, false);
    out = existing;
    return;
  }

  SAL_LOG_INFO(getRegInfoLog, "Target %s, expires %d", resource.getUriText().c_str(), int(expires));
  out = subscriptions->Subscribe(identity, resource, kReginfoType, kRegEvent, false, expires, this, false, nullptr);
}

void RegInfo3gpp::subscribe(SubscriptionPtr& out, int32_t expires) {
  SAL::SmartPtr<SIPClient> client = m_client ? m_client->get() : SAL::SmartPtr<SIPClient>();
  SAL::SmartPtr<SIPStackIdentity> identity = client ? client->getIdentity() : nullptr;
  subscribeToRegInfo(out, identity ? identity->getUri() : Uri(), expires);
}

void RegInfo3gpp::addListener(RegInfoListener* listener) {
  if (!listener) return;
  SAL::SmartPtr<RegInfoListener> held(listener);
  SAL::MutexLock lock(m_lock);
  if (!m_listeners.find(held)) m_listeners.addTail(held);
}

void RegInfo3gpp::removeListener(RegInfoListener* listener) {
  if (!listener) return;
  SAL::SmartPtr<RegInfoListener> dropped;  // released after the list is consistent again
  SAL::MutexLock lock(m_lock);
  for (auto pos = m_listeners.getHeadPosition(); pos;) {
    const auto current = pos;
    SAL::SmartPtr<RegInfoListener>& element = m_listeners.getNext(pos);
    if (element.get() == listener) {
      dropped.swap(element);
      m_listeners.removeAt(current);
      break;
    }
  }
}

void RegInfo3gpp::snapshot(ListenerList& copy) {
  SAL::MutexLock lock(m_lock);
  copy.addTail(m_listeners);
}

void RegInfo3gpp::dispatchEvent(int32_t event, RegInfoContact& contact) {
  SAL_LOG_INFO(getRegInfoLog, "Event %d, contact %s", int(event), contact.m_uri.getUriText().c_str());
  ListenerList listeners;
  snapshot(listeners);
  for (auto pos = listeners.getHeadPosition(); pos;) listeners.getNext(pos)->onRegInfoEvent(event, contact);
}

void RegInfo3gpp::onFullState(SAL::Array<RegInfoContact>& contacts) {
  ListenerList listeners;
  snapshot(listeners);
  for (auto pos = listeners.getHeadPosition(); pos;) listeners.getNext(pos)->onRegInfoState(contacts);
}

aString RegInfo3gpp::contactInstance(const RegInfoContact& contact) {
  const char* const name = "+sip.instance";
  aString value;
  if (contact.m_uri.hasUriParameter(name)) {
    value = contact.m_uri.getUriParameter(name);
  } else if (contact.m_uri.hasHdrParameter(name)) {
    value = contact.m_uri.getHdrParameter(name);
  } else {
    // A registrar lists the Contact's own parameters as "unknown-param".
    bool found = false;
    for (const auto& entry : contact.m_params) {
      if (entry.key.compareNoCase(name) == 0) {
        value = entry.value;
        found = true;
        break;
      }
    }
    if (!found) return aString();
  }
  value.trim(" \t\r\n");
  value.trimLeft("<\"");
  value.trimRight(">\"");
  return value;
}

void RegInfo3gpp::onBindingEvent(RegInfoContact& contact, int oldState) {
  const int newState = contact.m_nState;
  SAL::SmartPtr<SIPClient> client = m_client ? m_client->get() : SAL::SmartPtr<SIPClient>();
  if (!client || client->getState() != CLIENT_REGISTERED) {
    SAL_LOG_INFO(getRegInfoLog, "No client or client not registered");
    return;
  }
  SAL::SmartPtr<SIPStackIdentity> identity = client->getIdentity();
  if (!identity) return;
  const SAL::Array<Uri> contacts = ourContacts(client.get(), identity);

  if (oldState == RegInfoStateTerminated) return;
  dispatchEvent(newState == RegInfoStateActive ? REGINFO_CONTACT_ACTIVE : REGINFO_CONTACT_NOT_ACTIVE, contact);

  if (newState == RegInfoStateTerminated && contact.m_nEvent == RegInfoEventDeactivated) {
    SAL_LOG_INFO(getRegInfoLog, "Received event terminated/deactivated for uri %s", contact.m_uri.getUriText().c_str());
    aString method = SAL::ConfigurationStore::getString("RegInfo.CompareType", "user");
    CompareType type = COMPARE_USER;
    if (!compareTypeOf(method, type)) {
      SAL_LOG_ERROR(getRegInfoLog, "Unknown comparison method '%s', default to 'user'", method.c_str());
      method = "user";
    }
    bool matched = false;
    if (type == COMPARE_SIP_INSTANCE) {
      const aString ours = identity->getSipInstance();
      const aString theirs = contactInstance(contact);
      matched = !ours.isEmpty() && ours == theirs;
      SAL_LOG_INFO(getRegInfoLog, "%s de-reged contact to our contact by our sip.instance %s == %s",
                   matched ? "Matched" : "Failed to match ", ours.c_str(), theirs.c_str());
    } else {
      for (int i = 0; i < contacts.size() && !matched; ++i) {
        const Uri& ourContact = contacts[i];
        SAL_LOG_INFO(getRegInfoLog, "Comparing to %s by %s", ourContact.getUriText().c_str(), method.c_str());
        switch (type) {
          case COMPARE_HOST:
            matched = SAL::Host(ourContact.getHost(), ourContact.getPort()) ==
                      SAL::Host(contact.m_uri.getHost(), contact.m_uri.getPort());
            break;
          case COMPARE_USERPORT:
            matched = sameUser(ourContact, contact.m_uri) && ourContact.getPort() == contact.m_uri.getPort();
            break;
          default:
            matched = sameUser(ourContact, contact.m_uri);
            break;
        }
      }
    }
    if (matched) {
      client->onConnectionEvent(30, 0);
      dispatchEvent(REGINFO_OWN_CONTACT_DEACTIVATED, contact);
    }
  }

  if (oldState == RegInfoStateActive && newState == RegInfoStateActive &&
      contact.m_nEvent == RegInfoEventShortened) {
    SAL_LOG_INFO(getRegInfoLog, "Received event shortened (expires=%d) for uri %s", contact.m_nExpires,
                 contact.m_uri.getUriText().c_str());
    bool ours = false;
    for (int i = 0; i < contacts.size() && !ours; ++i) ours = sameUser(contacts[i], contact.m_uri);
    auto* impl = dynamic_cast<SIPClientImpl*>(client.get());
    SAL::SmartPtr<Registration> registration = impl ? impl->getRegistration() : nullptr;
    if (ours && registration) registration->updateExpiryTime(identity, contact.m_nExpires);
  }
}

}  // namespace SIP
