// Watcher information records, the watcher-info manager's common half and
// the listener of pres-rules requests.
#include "Enablers/Presence/impl/WatcherInfo.h"

#include <atomic>
#include <strings.h>

#include "Enablers/Presence/impl/LegacyWatcherInfo.h"
#include "Enablers/Presence/impl/PresenceMode.h"
#include "Enablers/Presence/impl/PresenceTuple.h"
#include "Enablers/Presence/impl/RCSWatcherInfo.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/XmlNormalizer.h"
#include "SIP/Protocols/XCAPClient.h"

// Keeps one record per owner with the watchers reported to the owner and the permission lists read
// from the server. Requests leave through subscribeToWatcherInfo, fetchPresenceRules and
// putPresRules. Watcher reports come back through onNotify, while rules answers come back through
// PresRulesDelegate, which passes a fetched document to parsePresenceRules. A successful PUT is
// followed by a fresh fetch, so the lists are refilled from the server's document rather than from
// the one sent. After reset the stack, subscription and XCAP references are null, and later
// requests end without sending.
SAL_LOG_CHANNEL(getManagerLog, "sip.watcherinfomanager")
SAL_LOG_CHANNEL(getInfoLog, "sip.watcherinfo")
SAL_LOG_CHANNEL(getRulesLog, "sip.pres-rules.handler")

namespace SIP {

namespace {
// Atomic because this value belongs to the process and not to one manager, so no manager's m_lock
// can guard it.
std::atomic<int32_t> g_defaultPermission{WatcherPermission_Confirm};
// Element names in the form the normalizer leaves them: namespace URI, a colon, then the local
// name. Searches with these names work whatever prefix the sender used, but only on a normalized
// document.
const char* const kWatcherList = "urn:ietf:params:xml:ns:watcherinfo:watcher-list";
const char* const kWatcher = "urn:ietf:params:xml:ns:watcherinfo:watcher";
}  // namespace

// The whole text must match, as nothing is trimmed: "Polite-Block" gives 20, while "allow" with a
// leading space gives -1.
int32_t watcherPermissionFromText(const char* text) {
  if (!text) return WatcherPermission_Invalid;
  if (strcasecmp(text, "allow") == 0) return WatcherPermission_Allow;
  if (strcasecmp(text, "block") == 0) return WatcherPermission_Block;
  if (strcasecmp(text, "polite-block") == 0) return WatcherPermission_PoliteBlock;
  if (strcasecmp(text, "confirm") == 0) return WatcherPermission_Confirm;
  return WatcherPermission_Invalid;
}

// Not a full inverse of watcherPermissionFromText: "confirm" is read as 30, but 30 comes back as
// an empty string. The result is a literal, so it is never null and must not be freed.
const char* watcherPermissionToText(int32_t permission) {
  switch (permission) {
    case WatcherPermission_Allow: return "allow";
    case WatcherPermission_Block: return "block";
    case WatcherPermission_PoliteBlock: return "polite-block";
    default: return "";
  }
}

int32_t getDefaultWatcherPermission() { return g_defaultPermission.load(); }
// Existing records keep the default they copied earlier and pick up the new one at their next
// resetPresenceRules.
void setDefaultWatcherPermission(int32_t permission) { g_defaultPermission.store(permission); }

// ---- record -------------------------------------------------------------------------------

WatcherInfoImpl::WatcherInfoImpl(const Uri& owner) {
  m_owner = owner;
  m_defaultPermission = getDefaultWatcherPermission();
  SAL::logTimed(getInfoLog, SAL::LOG_INFO, "%s(): %p", "WatcherInfoImpl::WatcherInfoImpl", static_cast<void*>(this));
}

WatcherInfoImpl::~WatcherInfoImpl() {
  SAL::logTimed(getInfoLog, SAL::LOG_INFO, "%s(): %p", "WatcherInfoImpl::~WatcherInfoImpl", static_cast<void*>(this));
}

// Takes no lock itself; the callers here hold m_lock around it. The watchers, handler,
// subscription and m_rulesLoaded stay as they are, so a caller that invalidates the rules must
// clear the flag itself.
void WatcherInfoImpl::resetPresenceRules() {
  SAL::logTimed(getInfoLog, SAL::LOG_INFO, "%s(): %p", "WatcherInfoImpl::resetPresenceRules", static_cast<void*>(this));
  m_allow.removeAll();
  m_block.removeAll();
  m_revoked.removeAll();
  m_politeBlock.removeAll();
  m_basicSpi.removeAll();
  m_poll.removeAll();
  m_pollBasicSpi.removeAll();
  m_defaultPermission = getDefaultWatcherPermission();
}

// ---- manager -------------------------------------------------------------------------------

SAL::SmartPtr<WatcherInfoManager> WatcherInfoManagerImpl::createInstance(SIPStack* stack,
                                                                        SubscriptionManager* subscriptions,
                                                                        XCAPAuthenticatingClient* xcap,
                                                                        PresenceXdmsClientImpl* xdms) {
  const PresenceMode mode = getPresenceMode();
  // Set before the manager exists, so the first record it creates already copies Allow as its
  // default.
  if (mode == PRESENCE_MODE_BASIC_ALLOW) setDefaultWatcherPermission(WatcherPermission_Allow);
  if (mode == PRESENCE_MODE_BASIC || mode == PRESENCE_MODE_BASIC_ALLOW)
    return SAL::adopt<WatcherInfoManager>(new LegacyWatcherInfoManager(stack, subscriptions, xcap, xdms));
  return SAL::adopt<WatcherInfoManager>(new RCSWatcherInfoManager(stack, subscriptions, xcap, xdms));
}

WatcherInfoManagerImpl::WatcherInfoManagerImpl(SIPStack* stack, SubscriptionManager* subscriptions,
                                               XCAPAuthenticatingClient* xcap, PresenceXdmsClientImpl* xdms)
    : m_stack(stack), m_subscriptionManager(subscriptions), m_xdmsClient(xdms), m_xcapClient(xcap) {}

// The returned pointer is built before the lock is released, so the object cannot disappear
// between reading the member and counting the new reference. Callers must still expect null after
// reset.
SAL::SmartPtr<SIPStack> WatcherInfoManagerImpl::getStack() {
  SAL::MutexLock lock(m_lock);
  return m_stack;
}

SAL::SmartPtr<SubscriptionManager> WatcherInfoManagerImpl::getSubscriptionManager() {
  SAL::MutexLock lock(m_lock);
  return m_subscriptionManager;
}

SAL::SmartPtr<XCAPAuthenticatingClient> WatcherInfoManagerImpl::getXcap() {
  SAL::MutexLock lock(m_lock);
  return m_xcapClient;
}

IdentityPtr WatcherInfoManagerImpl::getIdentity() {
  SAL::MutexLock lock(m_lock);
  return m_identity;
}

// In a destructor the call reaches this class's reset even if a derived class overrides it.
// Running it after an earlier reset does no harm: the table is empty and the references are
// already null.
WatcherInfoManagerImpl::~WatcherInfoManagerImpl() { reset(); }

aString WatcherInfoManagerImpl::presRulesContentType() {
  aString type("application/auth-policy+xml");
  if (SAL::ConfigurationStore::getInt("XDMS.UTF8", 1) != 0) type += ";charset=UTF-8";
  return type;
}

// Lookup and insertion share one lock, so two threads asking for the same owner get the same
// record. A null handler means "keep the current one": the rules requests pass null and so do not
// disconnect the handler given at subscription. The identity is replaced on each call. The result
// is null only for a null identity.
WatcherInfoPtr WatcherInfoManagerImpl::getOrCreateWatcherInfo(IdentityPtr identity, WatcherInfoHandler* handler) {
  if (!identity) return nullptr;
  const SipUri owner(identity->getUri());
  SAL::MutexLock lock(m_lock);
  WatcherInfoPtr info;
  if (!m_watcherInfos.lookup(owner, info) || !info) {
    info = SAL::adopt<WatcherInfo>(new WatcherInfoImpl(owner));
    info->m_handler = handler;
    info->m_identity = identity;
    m_watcherInfos.setAt(owner, info);
    return info;
  }
  if (handler) info->m_handler = handler;
  info->m_identity = identity;
  return info;
}

// The returned reference keeps the record alive even if reset empties the table meanwhile, but its
// lists and watchers must still be read under m_lock.
WatcherInfoPtr WatcherInfoManagerImpl::getWatcherInfo(const SipUri& owner) {
  SAL::MutexLock lock(m_lock);
  WatcherInfoPtr info;
  m_watcherInfos.lookup(owner, info);
  return info;
}

bool WatcherInfoManagerImpl::dropSubscription(const SipUri& owner) {
  WatcherInfoPtr info = getWatcherInfo(owner);
  if (!info) return false;
  SubscriptionPtr subscription;
  {
    SAL::MutexLock lock(m_lock);
    // Cleared before the checks below, so the handler is gone even when the method returns false
    // for lack of a subscription.
    info->m_handler.clear();
    if (!info->m_subscription || !m_subscriptionManager) return false;
    // Moves the reference into a local declared outside the locked block. If it is the last one,
    // the subscription is destroyed after m_lock is released, not under it.
    subscription.swap(info->m_subscription);
  }
  return true;
}

// A true result means that the Subscribe call was made, not that the server accepted it.
bool WatcherInfoManagerImpl::subscribeToWatcherInfo(IdentityPtr identity, WatcherInfoHandler* handler) {
  SAL::SmartPtr<SubscriptionManager> subscriptions;
  const char* failure;
  {
    SAL::MutexLock lock(m_lock);
    // Stored even when the checks below fail. This is the identity parsePresenceRules later uses
    // to re-provision rejected rules.
    m_identity = identity;
    subscriptions = m_subscriptionManager;
    // Picks the format string under the lock and logs it afterwards; its single %s receives the
    // method name. The first missing reference wins, so with both stack and XCAP null only the
    // stack is reported.
    failure = !m_stack          ? "%s: Stack is null"
              : !subscriptions  ? "%s: Subscription manager is null"
              : !m_xcapClient   ? "%s: XCAP is null"
                                : nullptr;
  }
  if (failure || !identity) {
    if (failure)
      SAL::logTimed(getManagerLog, SAL::LOG_WARN, failure, "SIP::WatcherInfoManagerImpl::subscribeToWatcherInfo");
    return false;
  }
  // Must come before getOrCreateWatcherInfo: dropping clears the record's handler, and in the
  // reverse order it would wipe the one just installed.
  dropSubscription(SipUri(identity->getUri()));
  WatcherInfoPtr info = getOrCreateWatcherInfo(identity, handler);
  // Called without m_lock, on the copied manager reference. A NOTIFY that arrives before the
  // subscription is stored below is still read, because onNotify finds the record by owner and not
  // by m_subscription.
  SubscriptionPtr subscription =
      subscriptions->Subscribe(identity, identity->getUri(), "application/watcherinfo+xml", "presence.winfo",
                                       false, -1, this, false, nullptr);
  SAL::MutexLock lock(m_lock);
  info->m_subscription = subscription;
  // A new subscription starts the rules afresh: the lists stay empty and m_rulesLoaded false until
  // a fetched document is accepted. Nothing here starts that fetch.
  info->resetPresenceRules();
  info->m_rulesLoaded = false;
  return true;
}

WatcherInfoPtr WatcherInfoManagerImpl::readWatcherInfo(const Uri& owner, const aString& body) {
  const char* name = "SIP::WatcherInfoManagerImpl::onNotify";
  TiXmlDocument document;
  SAL::parseXmlDocument(document, body);
  SAL::XmlNamespaceNormalizer normalizer;
  // Must run before the searches below, which use the full namespace names.
  normalizer.normalize(document);
  const TiXmlElement* root = document.RootElement();
  if (!root) {
    SAL::logTimed(getManagerLog, SAL::LOG_WARN, "%s: Missing root element", name);
    return nullptr;
  }
  const TiXmlElement* list = root->FirstChildElement(kWatcherList);
  if (!list) {
    SAL::logTimed(getManagerLog, SAL::LOG_WARN, "%s: Missing watcher-list element", name);
    return nullptr;
  }
  WatcherInfoPtr info = getWatcherInfo(SipUri(owner));
  if (!info) {
    SAL::logTimed(getManagerLog, SAL::LOG_WARN, "%s: Watcher info not found for owner %s", name,
                  owner.getUriText().c_str());
    return nullptr;
  }
  // Taken only after parsing and held for the whole loop, so a reader holding recordLock sees
  // either none or all of this body's changes. Entries are added or overwritten here, never
  // removed.
  SAL::MutexLock lock(m_lock);
  for (const TiXmlElement* watcher = list->FirstChildElement(kWatcher); watcher;
       watcher = watcher->NextSiblingElement(kWatcher)) {
    // The watcher's URI is expected as text in the element's very first child node. An entry
    // without it is skipped and the rest of the list is still read.
    const TiXmlNode* first = watcher->FirstChild();
    const TiXmlText* text = first ? first->ToText() : nullptr;
    if (!text) {
      SAL::logTimed(getManagerLog, SAL::LOG_WARN, "%s: Missing uri", name);
      continue;
    }
    // Plain attributes: whatever default namespace the writer chose.
    const char* display =
        presencexml::unprefixedAttribute(*watcher, "urn:ietf:params:xml:ns:watcherinfo:watcher", "watcher");
    const char* status =
        presencexml::unprefixedAttribute(*watcher, "urn:ietf:params:xml:ns:watcherinfo:status", "status");
    if (!status) {
      SAL::logTimed(getManagerLog, SAL::LOG_WARN, "%s: Missing status attribute", name);
      continue;
    }
    WatcherEntry entry;
    entry.m_uri = SipUri(text->Value());
    // The display name is optional, unlike the status. A missing or empty attribute leaves the URI
    // as parsed instead of setting an empty name.
    if (display && *display) entry.m_uri.setDisplayName(aString(display));
    entry.m_status = status;
    // The key is built again from the element's text, so it does not carry the display name just
    // set on the entry.
    info->m_watchers.setAt(SipUri(text->Value()), entry);
  }
  return info;
}

void WatcherInfoManagerImpl::onNotify(Subscription* subscription, MessagePtr& notify) {
  // Holds the manager until the method returns, since the handler called at the end may release
  // the last outside reference to it.
  SAL::SmartPtr<WatcherInfoManagerImpl> keep(this);
  if (!subscription || !notify.get()) return;
  IdentityPtr identity = subscription->getIdentity();
  if (!identity) {
    SAL::logTimed(getManagerLog, SAL::LOG_WARN, "%s: Missing identity in subscription",
                  "SIP::WatcherInfoManagerImpl::onNotify");
    return;
  }
  // The decoded body is preferred; the wire body serves when the decoded one is empty.
  WatcherInfoPtr info = readWatcherInfo(identity->getUri(), notify->getDecodedBody().isEmpty()
                                                                 ? notify->getWireBody()
                                                                 : notify->getDecodedBody());
  if (!info) return;
  SAL::SmartPtr<WatcherInfoHandler> handler;
  {
    SAL::MutexLock lock(m_lock);
    // The copy keeps the handler alive through the call even if dropSubscription clears the
    // record's pointer on another thread. After such a drop the handler is null, and the body has
    // been stored without anyone being told.
    handler = info->m_handler;
  }
  if (handler) handler->onWatcherInfo(info->m_owner, info.get());
}

// An invalid identity URI is only logged and the address is still built from it. Without an XCAP
// client the result is an empty HttpUri.
HttpUri WatcherInfoManagerImpl::getPresRulesUri(const Uri& identityUri) {
  if (!identityUri.isValid())
    SAL::logTimed(getManagerLog, SAL::LOG_WARN, "%s(): Invalid uri '%s'", "SIP::WatcherInfoManagerImpl::getPresRulesUri",
                  identityUri.getUriText().c_str());
  SAL::SmartPtr<XCAPAuthenticatingClient> xcap = getXcap();
  if (!xcap) return HttpUri();
  XCAPUri uri(aString("org.openmobilealliance.pres-rules"), xcap->getRootUri(), identityUri.getAddress(true));
  return uri.getUri();
}

void WatcherInfoManagerImpl::fetchPresenceRules(IdentityPtr identity, WatcherPermissionListener* listener,
                                                bool autoProvision) {
  // Creates the record now if needed, because parsePresenceRules looks it up by owner when the
  // answer arrives and gives up without one. A null identity or XCAP client ends the method with
  // no call to the listener.
  WatcherInfoPtr info = getOrCreateWatcherInfo(identity, nullptr);
  SAL::SmartPtr<XCAPAuthenticatingClient> xcap = getXcap();
  if (!info || !xcap) return;
  SAL::SmartPtr<PresRulesDelegate> delegate = PresRulesDelegate::create(this, info, Fetch);
  delegate->m_listener = listener;
  delegate->m_autoProvision = autoProvision;
  XCAPUri uri(aString("org.openmobilealliance.pres-rules"), xcap->getRootUri(),
              identity->getUri().getAddress(true));
  xcap->sendGet(identity, uri.getUri(), delegate.get(), 0);
}

// The operation decides how the delegate treats the answer, so it must be Provision or Update:
// with Fetch, the answer to the PUT would be parsed as a rules document.
void WatcherInfoManagerImpl::putPresRules(IdentityPtr identity, const TiXmlDocument& document, Operation operation,
                                          WatcherPermissionListener* listener, bool autoProvision) {
  WatcherInfoPtr info = getOrCreateWatcherInfo(identity, nullptr);
  SAL::SmartPtr<XCAPAuthenticatingClient> xcap = getXcap();
  if (!info || !xcap) return;
  SAL::SmartPtr<PresRulesDelegate> delegate = PresRulesDelegate::create(this, info, operation);
  delegate->m_listener = listener;
  delegate->m_autoProvision = autoProvision;
  xcap->sendPut(identity, getPresRulesUri(identity->getUri()), document, presRulesContentType(),
                        delegate.get());
}

// Returns true only when the concrete manager accepts the document. An answer without a document
// is reported as a failed fetch; a document that is present but rejected may be replaced by newly
// provisioned rules, if autoProvision allows it.
bool WatcherInfoManagerImpl::parsePresenceRules(IdentityPtr identity, HTTPMessage& response,
                                                WatcherPermissionListener* listener, bool autoProvision) {
  TiXmlDocument document;
  const bool wellFormed = SAL::parseXmlDocument(document, response.getBody()) && document.RootElement();
  SAL::XmlNamespaceNormalizer normalizer;
  normalizer.normalize(document);
  WatcherInfoPtr info = getWatcherInfo(SipUri(identity->getUri()));
  if (!info) return false;
  if (!wellFormed) {
    // No document at all (cut short on the way, or empty): a failed fetch.
    // The server's rules are not known, so none are written over them.
    SAL::logTimed(getManagerLog, SAL::LOG_WARN, "%s(): Answer holds no presence rules document",
                  "SIP::WatcherInfoManagerImpl::parsePresenceRules");
    if (listener) listener->onPresenceRulesFetchFailed(identity->getUri(), info.get());
    return false;
  }
  bool accepted;
  {
    SAL::MutexLock lock(m_lock);
    info->resetPresenceRules();
    // The concrete manager's check runs with m_lock held, so that other threads never see
    // half-filled lists. An implementation must therefore not call getXcap, getIdentity or the
    // other getters that are declared to exclude this lock.
    accepted = parsePresenceRules(identity, document, *info);
    if (accepted) info->m_rulesLoaded = true;
  }
  if (accepted) {
    if (listener) listener->onPresenceRulesLoaded(info->m_owner, info.get());
    return true;
  }
  SAL::logTimed(getManagerLog, SAL::LOG_INFO, "%s: Parsing failed, re-provisioning presence rules",
                "SIP::WatcherInfoManagerImpl::parsePresenceRules");
  // This is the identity last given to subscribeToWatcherInfo, not the one the answer belongs to.
  // Before any subscription it is null and nothing is provisioned.
  IdentityPtr own = getIdentity();
  if (!own || !autoProvision) {
    SAL::logTimed(getManagerLog, SAL::LOG_WARN, "%s(): Presence rule parsing failed, and will not auto-provision",
                  "SIP::WatcherInfoManagerImpl::parsePresenceRules");
  } else {
    provisionPresenceRules(own, listener);
  }
  return false;
}

// Fallback for managers without this operation: it only logs, so the listener hears nothing.
void WatcherInfoManagerImpl::setDefaultPermission_Legacy(IdentityPtr, WatcherPermissionListener*, int32_t) {
  SAL::logTimed(getManagerLog, SAL::LOG_ERROR, "%s(): Not supported",
                "SIP::WatcherInfoManagerImpl::setDefaultPermission_Legacy");
}

void WatcherInfoManagerImpl::reset() {
  SAL::Array<SipUri> owners;
  {
    SAL::MutexLock lock(m_lock);
    // The owners are copied first because dropSubscription takes m_lock itself and so is called
    // after this block has released it.
    for (auto* node = m_watcherInfos.getStartPosition(); node; node = m_watcherInfos.getNext(node))
      owners.add(node->key);
  }
  // Has to precede the swaps below: once m_subscriptionManager is null, dropSubscription returns
  // before it releases the subscription.
  for (const SipUri& owner : owners) dropSubscription(owner);
  // Released after the lock: a reference may be the last one.
  SAL::SmartPtr<XCAPAuthenticatingClient> xcap;
  SAL::SmartPtr<SIPStack> stack;
  SAL::SmartPtr<SubscriptionManager> subscriptions;
  {
    SAL::MutexLock lock(m_lock);
    m_watcherInfos.removeAll();
    xcap.swap(m_xcapClient);
    stack.swap(m_stack);
    subscriptions.swap(m_subscriptionManager);
  }
}

// ---- pres-rules delegate ----------------------------------------------------------------

SAL::SmartPtr<PresRulesDelegate> PresRulesDelegate::create(WatcherInfoManagerImpl* manager, WatcherInfoPtr info,
                                                           int32_t operation) {
  SAL::SmartPtr<PresRulesDelegate> delegate = SAL::adopt(new PresRulesDelegate);
  // Counted references keep the manager and the record usable when the answer arrives, even if
  // reset has emptied the table by then.
  delegate->m_manager = manager;
  delegate->m_watcherInfo = info;
  delegate->m_operation = operation;
  return delegate;
}

void PresRulesDelegate::onXCAPResponse(HTTPMessage& request, IdentityPtr identity, HTTPMessage& response,
                                       TiXmlDocument&, int userValue) {
  SAL::SmartPtr<PresRulesDelegate> keep(this);
  const int status = response.getStatusCode();
  if (status >= 200 && status <= 299) {
    if (m_operation == WatcherInfoManagerImpl::Fetch) {
      m_manager->parsePresenceRules(identity, response, m_listener.get(), m_autoProvision);
      return;
    }
    // The listener hears of a successful change twice. A PUT answered with 200 first brings
    // onPermissionsUpdated, before the record is reloaded; the fetch started next then brings
    // onPresenceRulesLoaded if its document is accepted.
    if (m_listener) m_listener->onPermissionsUpdated(identity->getUri(), m_watcherInfo.get());
    m_manager->fetchPresenceRules(identity, m_listener.get(), m_autoProvision);
    return;
  }
  // A 404 to a fetch means the server has no rules document, so writing the defaults overwrites
  // nothing. m_autoProvision is not consulted here; it applies to documents that exist but are
  // rejected. A 404 to a PUT is handled as an error below.
  if (m_operation == WatcherInfoManagerImpl::Fetch && status == 404) {
    SAL::logTimed(getRulesLog, SAL::LOG_INFO, "%s(): Got 404, re-provisioning to default rules",
                  "PresRulesDelegate::onXCAPResponse");
    m_manager->provisionPresenceRules(identity, m_listener.get());
    return;
  }
  SAL::logTimed(getRulesLog, SAL::LOG_WARN, "%s: Error %d / '%s' provisioning presence rules.",
                "PresRulesDelegate::onXCAPResponse", status, response.getReason().c_str());
  // Status and reason become one text, for example "403 Forbidden", so that a refused request and
  // a transport failure share onXCAPError and its choice of callback.
  const aString text = aString::formatted("%d %s", status, response.getReason().c_str());
  onXCAPError(text.c_str(), request, identity, userValue);
}

void PresRulesDelegate::onXCAPError(const char* error, HTTPMessage&, IdentityPtr identity, int) {
  SAL::SmartPtr<PresRulesDelegate> keep(this);
  SAL::logTimed(getRulesLog, SAL::LOG_ERROR, "%s: Error '%s' provisioning presence rules.",
                "PresRulesDelegate::onXCAPError", error ? error : "");
  if (!m_listener || !identity) return;
  // Provision and Update both report a failed permission change. The empty SipUri is passed
  // because the delegate does not record which watcher the change was for.
  if (m_operation != WatcherInfoManagerImpl::Fetch)
    m_listener->onPermissionsFailed(identity->getUri(), m_watcherInfo.get(), SipUri());
  else
    m_listener->onPresenceRulesFetchFailed(identity->getUri(), m_watcherInfo.get());
}

}  // namespace SIP
