// The RCS watcher-info manager and its permission change task.
#include "Enablers/Presence/impl/RCSWatcherInfo.h"

#include <memory>
#include <string>
#include <vector>

#include "Enablers/Presence/impl/PresenceMode.h"
#include "Enablers/Presence/impl/PresenceTuple.h"
#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/XmlNormalizer.h"

SAL_LOG_CHANNEL(getRcsLog, "sip.watcherinfomanager.RCS")
SAL_LOG_CHANNEL(getSetLog, "watcherinfo.setpermissions.delegate")

namespace SIP {

namespace {

// Both names are in qualified form (namespace URI, ":" and local name), so lookups with them match
// only in a document that the namespace normaliser has already rewritten.
const char* const kRuleTag = "urn:ietf:params:xml:ns:common-policy:rule";
const char* const kRlmi = "urn:ietf:params:xml:ns:rlmi";

// Read by both buildPresenceRules and parsePresenceRules, so that the document written and the
// document expected agree about this rule. With no setting stored it is on.
bool anonymousRuleOn() { return SAL::ConfigurationStore::getInt("RCS.AllowServicesAnonymous", 1) != 0; }

// Returns a temporary: its c_str() may be used within the calling expression but must not be kept.
std::string rlmi(const char* local) { return std::string(kRlmi) + ":" + local; }

// An RLMI attribute: the attributes carry no prefix, so they are read
// whatever default namespace the writer chose (RLMI, none where RLMI is bound
// to a prefix, or another one).
const char* rlmiAttribute(const TiXmlElement& element, const char* local) {
  return presencexml::unprefixedAttribute(element, rlmi(local).c_str(), local);
}

// Tells the target about a contact once a removal for it succeeded.
class RejectedCallback : public WatcherPermissionListener {
 public:
  // The target may be null. It is held by a smart pointer because the answer to a removal comes
  // later than the call that asked for it.
  RejectedCallback(const Uri& contact, RejectedContactTarget* target) : m_contact(contact), m_target(target) {}
  void onPresenceRulesLoaded(const Uri&, WatcherInfo*) override {}
  // One callback is shared by all removals queued for a contact, so a contact found in both "rcs"
  // and "rcs_poll" can be reported to the target twice, once for each finished change.
  void onPermissionsUpdated(const Uri&, WatcherInfo*) override {
    if (m_target) m_target->onContactRejected(m_contact);
  }
  void onPermissionsFailed(const Uri&, WatcherInfo*, const Uri&) override {}

 private:
  SipUri m_contact;
  SAL::SmartPtr<RejectedContactTarget> m_target;
};

}  // namespace

// ---- manager --------------------------------------------------------------------------------

RCSWatcherInfoManager::RCSWatcherInfoManager(SIPStack* stack, SubscriptionManager* subscriptions,
                                             XCAPAuthenticatingClient* xcap, PresenceXdmsClientImpl* xdms)
    : WatcherInfoManagerImpl(stack, subscriptions, xcap, xdms) {
  // This writes to the shared configuration store, so creating the manager changes a setting for
  // other readers too, not just for this object.
  SAL::ConfigurationStore::setInt("Publish.GeoPrivInPersonTuple", 1);
  // From here on list changes arrive at onListChanged; reset takes the registration back.
  if (m_xdmsClient) m_xdmsClient->addListListener(this);
}

RCSWatcherInfoManager::~RCSWatcherInfoManager() {
  SAL::SmartPtr<SIPStack> stack = getStack();
  if (stack && stack->getTimerManager()) stack->getTimerManager()->cancel(m_hourlyTimer);
}

// Builds one of the six fixed rules from its id. The same function serves for writing the rules
// and for the comparison in parsePresenceRules, so changing what a rule contains also changes
// which stored documents are accepted: one written with the old contents can then fail as a
// mismatch.
bool RCSWatcherInfoManager::buildRule(const char* id, IdentityPtr identity, PresenceRule& out) {
  // Cleared first, so a caller that reuses a rule, or ignores a false result for a missing
  // identity or client, sees an empty rule and not an earlier one.
  out = PresenceRule();
  if (!identity || !m_xdmsClient) return false;
  const std::string name = id;
  out.m_id = id;
  auto provideFull = [&out]() {
    out.m_transformations.m_present = 1;
    out.m_transformations.m_allServices = 1;
    out.m_transformations.m_allPersons = 1;
    out.m_transformations.m_allAttributes = 1;
    out.m_transformations.m_allDevices = 1;
  };
  // Gives the address of one of the user's lists. The rule refers to the list and not to its
  // members, so granting or blocking a contact is a list edit and leaves the rules document as it
  // is.
  auto list = [&](const char* listName) {
    return m_xdmsClient->getListUri(identity->getUri(), aString(listName));
  };
  if (name == "wp_prs_allow_own") {
    out.m_condition.setIdentity(identity->getUri());
    out.m_action.setAction(PresenceRuleAction::ALLOW);
    provideFull();
  } else if (name == "rcs_allow_services_anonymous") {
    // Anonymous watchers get services and attributes only: unlike provideFull, this leaves the
    // person and device flags unset.
    out.m_condition.setAnonymous();
    out.m_action.setAction(PresenceRuleAction::ALLOW);
    out.m_transformations.m_present = 1;
    out.m_transformations.m_allServices = 1;
    out.m_transformations.m_allAttributes = 1;
  } else if (name == "wp_prs_unlisted") {
    // Watchers that no other rule identifies fall under this one; their subscription waits for the
    // user's decision, and no transformations are set for them.
    out.m_condition.setOtherIdentity();
    out.m_action.setAction(PresenceRuleAction::CONFIRM);
  } else if (name == "wp_prs_grantedcontacts") {
    out.m_condition.setExternalList(list("oma_grantedcontacts"));
    out.m_action.setAction(PresenceRuleAction::ALLOW);
    provideFull();
  } else if (name == "wp_prs_blockedcontacts") {
    out.m_condition.setExternalList(list("oma_blockedcontacts"));
    // The action follows the presence mode at the time of the call, both when the rule is written
    // and when a received one is checked against it.
    out.m_action.setAction(getPresenceMode() == PRESENCE_MODE_RCS_POLITE ? PresenceRuleAction::POLITE_BLOCK
                                                                         : PresenceRuleAction::BLOCK);
  } else if (name == "rcs_basic_spi_only_grantedcontacts") {
    out.m_condition.setExternalList(list("rcs_basic_spi_only_grantedcontacts"));
    out.m_action.setAction(PresenceRuleAction::ALLOW);
    // This view names the permitted attributes one by one instead of setting m_allAttributes, so
    // an attribute that is added to the presence document later is not shown to these watchers
    // until it is listed here.
    PresenceRuleTransformations& t = out.m_transformations;
    t.m_present = 1;
    t.m_allServices = 1;
    t.m_allPersons = 1;
    t.provideNote();
    t.provideStatusIcon();
    if (SAL::ConfigurationStore::getInt("Presence.RCS3.ProvideActivities", 1) != 0) t.provideActivities();
    t.provideWillingness();
    for (const char* key : {"urn:ietf:params:xml:ns:pidf:cipid:homepage", "urn:ietf:params:xml:ns:pidf:cipid:link",
                            "urn:ietf:params:xml:ns:pidf:cipid:service-description",
                            "urn:ietf:params:xml:ns:pidf:caps:servcaps"})
      t.m_unknownAttributes.setAt(aString(key), true);
    // Joined at run time because the namespace is a constant of pidfns; the key becomes the
    // namespace, ":" and "livecasting", the same qualified form as the keys above.
    t.m_unknownAttributes.setAt(aString(pidfns::kGaming) + ":livecasting", true);
    t.m_allDevices = 1;
  } else {
    // Reached only with an id that is none of the six. The rule then carries that id but no
    // condition or action, and must not be used.
    SAL_REPORT("false");
    return false;
  }
  return out.isValid();
}

// Returns a new document that the caller owns. LinkEndChild hands each node to its parent, so
// deleting the document frees the whole tree.
TiXmlDocument* RCSWatcherInfoManager::buildPresenceRules(IdentityPtr identity) {
  auto* document = new TiXmlDocument();
  document->LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
  auto* root = new TiXmlElement("urn:ietf:params:xml:ns:common-policy:ruleset");
  document->LinkEndChild(root);
  for (const char* id : {"wp_prs_allow_own", "rcs_allow_services_anonymous", "wp_prs_unlisted",
                         "wp_prs_grantedcontacts", "wp_prs_blockedcontacts", "rcs_basic_spi_only_grantedcontacts"}) {
    if (std::string(id) == "rcs_allow_services_anonymous" && !anonymousRuleOn()) continue;
    PresenceRule rule;
    // A rule that cannot be built is left out and the rest are still written, so the result can
    // hold fewer rules than the list of ids.
    if (buildRule(id, identity, rule)) rule.toXml(*root);
  }
  // Up to here the elements carry qualified names. The prefixes are applied to the finished tree,
  // so this must come after the last toXml. As an example, the root
  // "urn:ietf:params:xml:ns:common-policy:ruleset" comes out as "cr:ruleset", while names of the
  // pres-rules namespace use the default namespace and have no prefix.
  SAL::XmlNamespaceNormalizer normalizer;
  normalizer.setPrefix("urn:ietf:params:xml:ns:pres-rules", "");
  normalizer.setPrefix("urn:ietf:params:xml:ns:common-policy", "cr");
  normalizer.setPrefix("urn:oma:xml:xdm:common-policy", "ocp");
  normalizer.setPrefix("urn:oma:xml:prs:pres-rules", "opr");
  normalizer.declareNamespaces(*document);
  return document;
}

void RCSWatcherInfoManager::provisionPresenceRules(IdentityPtr identity, WatcherPermissionListener* listener) {
  SAL::logTimed(getRcsLog, SAL::LOG_INFO, "%s()", "SIP::RCSWatcherInfoManager::provisionPresenceRules");
  if (!identity) return;
  // putPresRules gets a reference only; the document is deleted when this method returns.
  std::unique_ptr<TiXmlDocument> document(buildPresenceRules(identity));
  putPresRules(identity, *document, Update, listener, false);
}

// Not used in this manager: the rules are fixed and permissions live in the resource lists, so
// setWatcherPermission and removeWatcherPermission edit lists instead of rewriting rules.
void RCSWatcherInfoManager::writePresenceRules(WatcherInfoPtr, WatcherPermissionListener*) { SAL_REPORT("0"); }

// Accepts a document only if every required rule is there and equal to what buildRule makes now.
// Each match is struck off a list of required ids, and whatever is left at the end makes the check
// fail. The WatcherInfo argument is not used, because the contacts come from the resource lists at
// the end.
bool RCSWatcherInfoManager::parsePresenceRules(IdentityPtr identity, const TiXmlDocument& document, WatcherInfo&) {
  const char* name = "SIP::RCSWatcherInfoManager::parsePresenceRules";
  const TiXmlElement* root = document.RootElement();
  if (!root || !root->FirstChildElement(kRuleTag)) return false;
  SAL::Array<aString> required;
  required.add(aString("wp_prs_allow_own"));
  if (anonymousRuleOn()) required.add(aString("rcs_allow_services_anonymous"));
  for (const char* id : {"wp_prs_unlisted", "wp_prs_grantedcontacts", "wp_prs_blockedcontacts"})
    required.add(aString(id));
  // Required in this mode only, although buildPresenceRules writes the rule in every mode.
  // Elsewhere its absence is accepted, but if it is present it is still compared.
  if (isRcs3PresenceMode()) required.add(aString("rcs_basic_spi_only_grantedcontacts"));
  for (const TiXmlElement* element = root->FirstChildElement(kRuleTag); element;
       element = element->NextSiblingElement(kRuleTag)) {
    PresenceRule rule;
    // The result is looked at only after the id has been checked, so a foreign rule that cannot be
    // parsed is skipped and does not make the whole document fail.
    const bool parsed = rule.parseRule(element);
    const std::string id(rule.m_id.c_str(), size_t(rule.m_id.getLength()));
    // Stays -1 when the id is not required or was struck off already. A second "wp_prs_unlisted"
    // therefore counts as unknown and is ignored, whereas a second
    // "rcs_basic_spi_only_grantedcontacts" is compared again.
    int index = -1;
    for (int i = 0; i < required.getSize(); ++i)
      if (required[i].compare(rule.m_id) == 0) index = i;
    const bool known = index >= 0 || id == "rcs_basic_spi_only_grantedcontacts" ||
                       id == "rcs_allow_services_anonymous";
    // With the anonymous rule switched off, its id is not in the required list, so a document that
    // still holds the rule passes and the rule is ignored.
    if (!known || (id == "rcs_allow_services_anonymous" && index < 0)) {
      SAL::logTimed(getRcsLog, SAL::LOG_INFO, "%s(): Found unknown rule '%s', ignoring", name, id.c_str());
      continue;
    }
    if (!parsed) {
      SAL::logTimed(getRcsLog, SAL::LOG_WARN, "%s(): Unable to parse rcs rule '%s'", name, id.c_str());
      return false;
    }
    PresenceRule expected;
    // The result can be ignored: if the rule could not be built, the comparison below decides.
    buildRule(id.c_str(), identity, expected);
    if (rule != expected) {
      SAL::logTimed(getRcsLog, SAL::LOG_WARN, "%s(): Mismatch in rule '%s'", name, id.c_str());
      return false;
    }
    if (index >= 0) required.removeAt(index);
  }
  if (!required.isEmpty()) {
    std::string ids;
    for (const aString& id : required) ids += (ids.empty() ? "" : ", ") + std::string(id.c_str());
    SAL::logTimed(getRcsLog, SAL::LOG_WARN, "%s(): Could not find %d required rules (%s)", name, required.getSize(),
                  ids.c_str());
    return false;
  }
  // Matching rules alone are not enough: the answer is still false when the resource lists they
  // depend on are missing.
  return updateFromResourceLists(identity);
}

// Copies the members of the resource lists into the identity's WatcherInfo. It runs after a rules
// check, on a list change and after each successful edit of a permission change, so the
// WatcherInfo follows the lists and is not edited directly.
bool RCSWatcherInfoManager::updateFromResourceLists(IdentityPtr identity) {
  const char* name = "SIP::RCSWatcherInfoManager::updateFromResourceLists";
  if (!identity || !m_xdmsClient) return false;
  BuddyListEntryPtr tree = m_xdmsClient->getResourceLists(identity->getUri());
  if (!tree) {
    SAL::logTimed(getRcsLog, SAL::LOG_WARN, "%s(): Buddy list not found", name);
    return false;
  }
  BuddyListEntryPtr rcs = tree->findList("rcs"), blocked = tree->findList("rcs_blockedcontacts"),
                    revoked = tree->findList("rcs_revokedcontacts"), basic = tree->findList("rcs_basic_spi_only"),
                    poll = tree->findList("rcs_poll"), pollBasic = tree->findList("rcs_poll_basic_spi_only");
  // These three lists must exist. The basic and poll lists are optional, and when one is absent
  // its array in the WatcherInfo keeps its earlier contents.
  if (!rcs || !blocked || !revoked) {
    SAL::logTimed(getRcsLog, SAL::LOG_WARN, "%s(): One or more required resource-lists are missing", name);
    return false;
  }
  WatcherInfoPtr info = getWatcherInfo(SipUri(identity->getUri()));
  if (!info) {
    SAL::logTimed(getRcsLog, SAL::LOG_WARN, "%s(): No watcher info found", name);
    // The lists themselves are in order and there is merely nothing to fill, so this counts as
    // success.
    return true;
  }
  // Guards the fields of the WatcherInfo; onRlmi takes the same lock to read the handler. The
  // lists are looked up before it is taken.
  SAL::MutexLock lock(m_lock);
  rcs->getEntryUris(info->m_allow);
  blocked->getEntryUris(info->m_block);
  revoked->getEntryUris(info->m_revoked);
  if (isRcs3PresenceMode() && basic) basic->getEntryUris(info->m_basicSpi);
  // The two poll lists are taken over as a pair: if one is missing, neither array is touched.
  if (isRcs4PresenceMode() && poll && pollBasic) {
    poll->getEntryUris(info->m_poll);
    pollBasic->getEntryUris(info->m_pollBasicSpi);
  }
  SAL::logTimed(getRcsLog, SAL::LOG_INFO,
                "%s(): info=%p, Allow=%d, Block=%d, Revoked=%d, Polite=%d, BasicSPI=%d, Poll=%d, PollBasicSPI=%d", name,
                static_cast<void*>(info.get()), info->m_allow.getSize(), info->m_block.getSize(),
                info->m_revoked.getSize(), info->m_politeBlock.getSize(), info->m_basicSpi.getSize(),
                info->m_poll.getSize(), info->m_pollBasicSpi.getSize());
  return true;
}

// Only queues the change. The outcome reaches the listener later, from the delegate; without a
// client or identity nothing is queued and the listener is not called.
void RCSWatcherInfoManager::setWatcherPermission(IdentityPtr identity, const Uri& watcher,
                                                 WatcherPermissionListener* listener, int32_t permission) {
  SAL::logTimed(getRcsLog, SAL::LOG_INFO, "%s() watcher %s, permission %d", "SIP::RCSWatcherInfoManager::setWatcherPermission",
                watcher.getAddress(true).c_str(), int(permission));
  if (!m_xdmsClient || !identity) return;
  // adopt takes over the reference the new object starts with. The last argument tells the
  // delegate to set (false) or to remove (true).
  startPermissionChange(SAL::adopt<XdmsTask>(
      new SetPermissionDelegate(this, m_xdmsClient.get(), listener, identity, watcher, permission, false)));
}

void RCSWatcherInfoManager::removeWatcherPermission(IdentityPtr identity, const Uri& watcher,
                                                    WatcherPermissionListener* listener, int32_t permission) {
  SAL::logTimed(getRcsLog, SAL::LOG_INFO, "%s() watcher %s, permission %d",
                "SIP::RCSWatcherInfoManager::removeWatcherPermission", watcher.getAddress(true).c_str(), int(permission));
  if (!m_xdmsClient || !identity) return;
  startPermissionChange(SAL::adopt<XdmsTask>(
      new SetPermissionDelegate(this, m_xdmsClient.get(), listener, identity, watcher, permission, true)));
}

// Lets one permission change run at a time. A delegate plans its edits from the lists as it finds
// them, so two running together could plan from the same state and leave a contact in two lists.
void RCSWatcherInfoManager::startPermissionChange(SAL::SmartPtr<XdmsTask> change) {
  {
    SAL::MutexLock lock(m_changeLock);
    if (m_changeRunning) {
      m_waitingChanges.push_back(change);
      return;
    }
    m_changeRunning = true;
  }
  // Queued after the lock is released, because a change that ends quickly takes m_changeLock again
  // in permissionChangeEnded.
  if (m_xdmsClient) m_xdmsClient->queueTask(change);
}

// Called by a delegate when it has ended; starts the one that has waited longest. The running flag
// is cleared only when nobody waits. With A running and B and C waiting, the end of A queues B
// while the flag stays true, so a new D lines up behind C and cannot overtake it.
void RCSWatcherInfoManager::permissionChangeEnded() {
  SAL::SmartPtr<XdmsTask> next;
  {
    SAL::MutexLock lock(m_changeLock);
    if (m_waitingChanges.empty()) {
      m_changeRunning = false;
      return;
    }
    next = m_waitingChanges.front();
    m_waitingChanges.pop_front();
  }
  if (m_xdmsClient) m_xdmsClient->queueTask(next);
}

// Looks at the default identity only. A contact counts when it is in "rcs" or
// "rcs_basic_spi_only", whatever the presence mode; with no stack, client, identity or lists the
// answer is false.
bool RCSWatcherInfoManager::isSharingPresenceWith(const Uri& uri) {
  SAL::SmartPtr<SIPStack> stack = getStack();
  if (!stack || !m_xdmsClient) return false;
  IdentityPtr identity = stack->getDefaultIdentity();
  if (!identity) return false;
  BuddyListEntryPtr tree = m_xdmsClient->getResourceLists(identity->getUri());
  if (!tree) return false;
  BuddyListEntryPtr rcs = tree->findList("rcs");
  BuddyListEntryPtr basic = tree->findList("rcs_basic_spi_only");
  return (rcs && rcs->containsUri(uri, false)) || (basic && basic->containsUri(uri, false));
}

// Finds the contacts that have rejected our list subscription and takes them out of our lists. The
// list is first recognised by its address or name; then each resource that is terminated with
// reason "rejected" is reported to the handler and its removals are queued.
void RCSWatcherInfoManager::onRlmi(IdentityPtr identity, const SimpleMessage& message, PresenceXdmsClientImpl* xdms,
                                   void* target) {
  const char* name = "SIP::RCSWatcherInfoManager::onRlmi";
  if (!identity || !xdms) return;
  TiXmlDocument document;
  // The decoded body is preferred; it is empty when there is none, and then the body is read as it
  // was received.
  const aString& body = message.getDecodedBody().isEmpty() ? message.getWireBody() : message.getDecodedBody();
  if (!SAL::parseXmlDocument(document, body)) {
    SAL::logTimed(getRcsLog, SAL::LOG_WARN, "%s(): Failed to parse rlmi+xml document", name);
    return;
  }
  SAL::XmlNamespaceNormalizer normalizer;
  // Must come before any lookup below, since these all use qualified names.
  normalizer.normalize(document);
  BuddyListEntryPtr tree = xdms->getResourceLists(identity->getUri());
  if (!tree) return;
  BuddyListEntryPtr basic = tree->findList("rcs_basic_spi_only"), poll = tree->findList("rcs_poll"),
                    pollBasic = tree->findList("rcs_poll_basic_spi_only"), rcs = tree->findList("rcs");
  const TiXmlElement* list = document.RootElement();
  if (!list) return;
  // Set by a matching address or, failing that, by a matching list name. A missing, invalid or
  // unknown address is therefore only logged, and the name elements get their chance.
  bool ours = false;
  const char* listUri = rlmiAttribute(*list, "uri");
  if (!listUri) {
    SAL::logTimed(getRcsLog, SAL::LOG_WARN, "%s():  Missing URI parameter", name);
  } else {
    SipUri parsed;
    if (!parsed.parse(listUri)) {
      SAL::logTimed(getRcsLog, SAL::LOG_WARN, "%s(): Invalid list URI %s", name, listUri);
    } else {
      for (const char* candidate : {"oma_buddylist", "rcs_poll", "rcs"})
        if (xdms->getRLSUri(identity->getUri(), aString(candidate)).getUriText().compare(parsed.getUriText()) == 0)
          ours = true;
      if (!ours) SAL::logTimed(getRcsLog, SAL::LOG_WARN, "%s(): Unknown list for URI %s", name, listUri);
    }
  }
  if (!ours) {
    for (const TiXmlElement* n = list->FirstChildElement(rlmi("name").c_str()); n && !ours;
         n = n->NextSiblingElement(rlmi("name").c_str())) {
      const aString text = SAL::xmlElementText(n);
      ours = text.compare("oma_buddylist") == 0 || text.compare("rcs_poll") == 0 || text.compare("rcs") == 0;
    }
    if (!ours) {
      SAL::logTimed(getRcsLog, SAL::LOG_ERROR, "List not found");
      return;
    }
  }
  for (const TiXmlElement* resource = list->FirstChildElement(rlmi("resource").c_str()); resource;
       resource = resource->NextSiblingElement(rlmi("resource").c_str())) {
    // Only the first instance of a resource is looked at, so it alone decides for that contact.
    const TiXmlElement* instance = resource->FirstChildElement(rlmi("instance").c_str());
    const char* uriText = rlmiAttribute(*resource, "uri");
    const char* state = instance ? rlmiAttribute(*instance, "state") : nullptr;
    const char* reason = instance ? rlmiAttribute(*instance, "reason") : nullptr;
    SipUri contact;
    if (!uriText || !state || !reason || !contact.parse(uriText)) continue;
    SAL::logTimed(getRcsLog, SAL::LOG_DEBUG, "%s(): uri=%s state=%s reason=%s", name, uriText, state, reason);
    // Both values must match exactly. A resource that is "active", or "terminated" for another
    // reason such as "timeout", keeps its place in the lists.
    if (std::string(state) != "terminated" || std::string(reason) != "rejected") continue;
    // The target comes as a void pointer, so the caller must have passed exactly a
    // RejectedContactTarget*; a pointer to a derived class has to be converted to that type first.
    SAL::SmartPtr<WatcherPermissionListener> callback =
        SAL::adopt<WatcherPermissionListener>(new RejectedCallback(contact, static_cast<RejectedContactTarget*>(target)));
    // The lists that share presence with a contact, each with the permission that stands for it.
    // The blocked and revoked lists are not looked at here. An entry points to a null list when
    // the user has none of that name.
    const struct {
      BuddyListEntryPtr* list;
      int32_t permission;
    } removals[] = {{&basic, WatcherPermission_BasicSPI},
                    {&poll, WatcherPermission_Poll},
                    {&pollBasic, WatcherPermission_PollBasicSPI},
                    {&rcs, WatcherPermission_Allow}};
    // Collected first, so that a rejection by somebody who is in none of these lists is passed
    // over without a call to the handler.
    std::vector<int32_t> permissions;
    for (const auto& removal : removals)
      if (*removal.list && (*removal.list)->containsUri(contact, false)) permissions.push_back(removal.permission);
    if (permissions.empty()) continue;
    // The handler hears of the rejection before the removals are queued: an
    // edit answered at once on the XDMS thread would otherwise tell the
    // contact forgotten before it was told rejected.
    WatcherInfoPtr info = getWatcherInfo(SipUri(identity->getUri()));
    SAL::SmartPtr<WatcherInfoHandler> handler;
    if (info) {
      // The handler is copied under the lock and called after it is released, so it can call back
      // into the manager without meeting a lock held by this thread.
      SAL::MutexLock lock(m_lock);
      handler = info->m_handler;
    }
    if (handler) handler->onWatcherRejected(identity->getUri(), contact);
    // Each removal becomes a change of its own. The first already takes the contact out of all the
    // lists that hold it, so the later ones normally find nothing to do and report success at
    // once.
    for (int32_t permission : permissions) removeWatcherPermission(identity, contact, callback.get(), permission);
  }
}

void RCSWatcherInfoManager::onSubscribeSuccessful(Subscription*, MessagePtr&, MessagePtr&) {
  SAL::SmartPtr<SIPStack> stack = getStack();
  if (!stack) return;
  SAL::SmartPtr<SAL::TimerManager> timers = stack->getTimerManager();
  if (!timers) return;
  // The timer's state is read under the timer manager's lock. A timer that is already armed is
  // left alone; otherwise each renewed subscription would put off the next sweep.
  timers->lock();
  const bool armed = m_hourlyTimer.isArmed();
  timers->unlock();
  // The delay is in milliseconds, so the first sweep follows shortly after the subscription;
  // onTimer sets the longer interval from then on.
  if (!armed) timers->setTimer(100, this, nullptr, m_hourlyTimer);
}

// The changed list is not looked at; all lists are read again, so one path serves for every
// change.
void RCSWatcherInfoManager::onListChanged(IdentityPtr identity, const Uri&, BuddyListEntryPtr) {
  updateFromResourceLists(identity);
}

void RCSWatcherInfoManager::onTimer(uint64_t, void*, const aString& timerName) {
  // Other timers of this object may arrive here too, and they must not start a sweep.
  if (!(m_hourlyTimer == timerName)) return;
  SAL::SmartPtr<SIPStack> stack = getStack();
  if (!stack) return;
  SAL::SmartPtr<SAL::TimerManager> timers = stack->getTimerManager();
  if (timers) {
    const int64_t seconds = SAL::ConfigurationStore::getInt("RCS.HourlyTimer", 3600);
    // Armed again before the sweep, so a sweep that returns early does not stop the cycle. The
    // default 3600 gives 3,600,000 ms; the product fits the 32-bit argument for settings from 0 up
    // to 4,294,967 seconds.
    timers->setTimer(uint32_t(seconds * 1000), this, nullptr, m_hourlyTimer);
  }
  sweepRevoked();
}

// Takes contacts out of the revoked list when they have been there for longer than the set time.
// It only queues removals, so the list is edited after the sweep has gone through it.
void RCSWatcherInfoManager::sweepRevoked() {
  IdentityPtr identity = getIdentity();
  if (!identity || !m_xdmsClient) return;
  BuddyListEntryPtr tree = m_xdmsClient->getResourceLists(identity->getUri());
  BuddyListEntryPtr revoked = tree ? tree->findList("rcs_revokedcontacts") : nullptr;
  if (!revoked) return;
  SAL::Timeval cutoff;
  SAL::Time::getTimeOfDay(cutoff);
  // The default of 604800 seconds is seven days: an entry stamped eight days ago is removed, and
  // one stamped six days ago stays.
  cutoff.add(-int64_t(SAL::ConfigurationStore::getInt("RCS.RevokeTime", 604800)), -1);
  SAL::Array<BuddyListEntryPtr> children;
  revoked->getChildren(children);
  for (const BuddyListEntryPtr& child : children) {
    SAL::Timeval stamp;
    // An entry without a time stamp has no known age and is kept. Entries that goRCS adds to this
    // list are given a stamp for this purpose.
    if (!child->hasLastModified() || !child->getLastModified(stamp)) continue;
    // Whole seconds are compared first and microseconds only when those are equal; a stamp exactly
    // at the cutoff stays.
    if (stamp.tv_sec < cutoff.tv_sec || (stamp.tv_sec == cutoff.tv_sec && stamp.tv_usec < cutoff.tv_usec))
      removeWatcherPermission(identity, child->getUri(), nullptr, WatcherPermission_Revoked);
  }
}

// Timers and list events are stopped before the waiting changes are dropped, so neither can queue
// new ones meanwhile. The listeners of dropped changes are not called.
void RCSWatcherInfoManager::reset() {
  SAL::SmartPtr<SIPStack> stack = getStack();
  if (stack && stack->getTimerManager()) {
    stack->getTimerManager()->removeAll(this);
    stack->getTimerManager()->cancel(m_hourlyTimer);
  }
  if (m_xdmsClient) m_xdmsClient->removeListListener(this);
  std::deque<SAL::SmartPtr<XdmsTask>> waiting;  // released after the lock
  {
    SAL::MutexLock lock(m_changeLock);
    // Swapped out so that the tasks are released after the lock: releasing them can run
    // destructors, which should not happen while it is held.
    waiting.swap(m_waitingChanges);
    m_changeRunning = false;
  }
  WatcherInfoManagerImpl::reset();
}

// ---- permission change task ----------------------------------------------------------------

SetPermissionDelegate::SetPermissionDelegate(RCSWatcherInfoManager* manager, PresenceXdmsClientImpl* xdms,
                                             WatcherPermissionListener* listener, IdentityPtr identity,
                                             const Uri& watcher, int32_t permission, bool remove)
    : m_watcher(watcher),
      m_identity(identity),
      m_xdms(xdms),
      m_manager(manager),
      m_listener(listener),
      m_permission(permission),
      m_remove(remove) {}

// Null means that no list stands for the permission, as with PoliteBlock; go relies on this to
// refuse such a change.
const char* SetPermissionDelegate::listOf(int32_t permission) {
  switch (permission) {
    case WatcherPermission_Allow: return "rcs";
    case WatcherPermission_Block: return "rcs_blockedcontacts";
    case WatcherPermission_Revoked: return "rcs_revokedcontacts";
    case WatcherPermission_BasicSPI: return "rcs_basic_spi_only";
    case WatcherPermission_Poll: return "rcs_poll";
    case WatcherPermission_PollBasicSPI: return "rcs_poll_basic_spi_only";
    case WatcherPermission_AnonymousFetch: return "rcse_anon_fetch";
    default: return nullptr;
  }
}

// Checks the permission and starts the edits. The task is completed for the client's queue on
// return, even while an edit is still unanswered; the manager holds back the next change until
// ended is called.
void SetPermissionDelegate::go() {
  // Keeps the object alive to the end of the method, as ending the change and completing the task
  // can give up other references to it.
  SAL::SmartPtr<XdmsTask> keep(this);
  const char* refused = nullptr;
  if (!m_remove) {
    if (m_permission == WatcherPermission_AnonymousFetch) {
      // Called for m_anonFetch only, so the result is not used here; addToList checks the required
      // lists itself.
      getLists();
      if (!m_anonFetch) {
        SAL::logTimed(getSetLog, SAL::LOG_WARN,
                      "%s(): RLS list 'rcse_anon_fetch' was not created during startup, can't add user to this list",
                      "SetPermissionDelegate::go");
        failed();
      } else {
        addToList("rcse_anon_fetch");
      }
    } else if (m_permission == WatcherPermission_PoliteBlock || !listOf(m_permission)) {
      refused = "set";
    } else {
      addToList(listOf(m_permission));
    }
  } else {
    // A removal takes the watcher out of every list addToList knows, whichever permission was
    // named. The permission is only checked for being acceptable, and Invalid is accepted as
    // naming no particular list.
    const bool removable = m_permission == WatcherPermission_Invalid ||
                           (listOf(m_permission) && m_permission != WatcherPermission_AnonymousFetch);
    if (removable) addToList("");
    else refused = "remove";
  }
  if (refused) {
    // A refused change must end too, or the changes waiting behind it would never start.
    ended();
    if (m_permission == WatcherPermission_PoliteBlock)
      SAL::logTimed(getSetLog, SAL::LOG_ERROR, "%s(): Permission PoliteBlock not supported in this presence mode",
                    "SetPermissionDelegate::go");
    else
      SAL::logTimed(getSetLog, SAL::LOG_ERROR, "%s(): Permission %d not supported in this presence mode",
                    "SetPermissionDelegate::go", int(m_permission));
  }
  m_xdms->taskComplete(this);
}

// Run before planning and again before each edit, so that an edit works on the current lists and
// not on those from before the previous one. The optional lists may be null even when it returns
// true.
bool SetPermissionDelegate::getLists() {
  m_tree = m_xdms->getResourceLists(m_identity->getUri());
  if (!m_tree) {
    SAL::logTimed(getSetLog, SAL::LOG_WARN, "%s(): Buddy list not found", "SetPermissionDelegate::getLists");
    return false;
  }
  m_rcs = m_tree->findList("rcs");
  m_basicSpi = m_tree->findList("rcs_basic_spi_only");
  m_poll = m_tree->findList("rcs_poll");
  m_pollBasicSpi = m_tree->findList("rcs_poll_basic_spi_only");
  m_blocked = m_tree->findList("rcs_blockedcontacts");
  m_revoked = m_tree->findList("rcs_revokedcontacts");
  m_anonFetch = m_tree->findList("rcse_anon_fetch");
  if (!m_rcs || !m_blocked || !m_revoked) {
    SAL::logTimed(getSetLog, SAL::LOG_WARN, "%s(): one or more resource-lists are missing",
                  "SetPermissionDelegate::getLists");
    return false;
  }
  return true;
}

BuddyListEntryPtr SetPermissionDelegate::listNamed(const aString& name) {
  return m_tree ? m_tree->findList(name) : nullptr;
}

// Plans the whole change as a row of edits and starts it; an empty target means removal only. For
// a watcher in "rcs" who is to be blocked, the plan is: add to "rcs_blockedcontacts", then remove
// from "rcs".
void SetPermissionDelegate::addToList(const char* target) {
  SAL::logTimed(getSetLog, SAL::LOG_INFO, "%s(%s) for watcher %s", "SetPermissionDelegate::addToList", target,
                m_watcher.getAddress(true).c_str());
  WatcherInfoPtr info = m_manager->getWatcherInfo(SipUri(m_identity->getUri()));
  if (!getLists()) {
    if (m_listener) m_listener->onPermissionsFailed(m_identity->getUri(), info.get(), m_watcher);
    ended();
    return;
  }
  const std::string name = target;
  // A watcher in one of these lists already has more than anonymous access, so there is nothing to
  // edit. m_rcs cannot be null after getLists succeeded, but m_basicSpi can.
  if (name == "rcse_anon_fetch" &&
      (m_rcs->containsUri(m_watcher, false) || (m_basicSpi && m_basicSpi->containsUri(m_watcher, false)))) {
    ended();
    return;
  }
  if (!name.empty()) {
    BuddyListEntryPtr list = listNamed(aString(target));
    // No second entry is added, but the removals below are still planned, so leftovers in other
    // lists are cleared.
    if (list && list->containsUri(m_watcher, false)) {
      SAL::logTimed(getSetLog, SAL::LOG_INFO, "%s(): User %s is already in the %s list", "SetPermissionDelegate::addToList",
                    m_watcher.getAddress(true).c_str(), target);
    } else {
      // The addition goes first. If it fails, no removal has been made and the watcher keeps the
      // old permission.
      m_actions.push_back(Action{0, aString(target)});
    }
  }
  const bool anon = name == "rcse_anon_fetch";
  // Each list skips itself as the target. Anonymous fetch also leaves the blocked and revoked
  // lists alone, and blocking or revoking leaves "rcse_anon_fetch" alone. With an empty target
  // nothing is skipped and all seven lists are searched.
  const struct {
    const char* list;
    bool skip;
  } removals[] = {
      {"rcs_blockedcontacts", name == "rcs_blockedcontacts" || anon},
      {"rcs_revokedcontacts", name == "rcs_revokedcontacts" || anon},
      {"rcse_anon_fetch", anon || name == "rcs_blockedcontacts" || name == "rcs_revokedcontacts"},
      {"rcs", name == "rcs"},
      {"rcs_basic_spi_only", name == "rcs_basic_spi_only"},
      {"rcs_poll", name == "rcs_poll"},
      {"rcs_poll_basic_spi_only", name == "rcs_poll_basic_spi_only"},
  };
  for (const auto& removal : removals) {
    if (removal.skip) continue;
    BuddyListEntryPtr list = listNamed(aString(removal.list));
    if (list && list->containsUri(m_watcher, false)) m_actions.push_back(Action{1, aString(removal.list)});
  }
  goRCS();
}

// Carries out the first planned edit and returns; its answer comes back through edited or failed.
// An empty plan, at the start or after the last edit, means success.
void SetPermissionDelegate::goRCS() {
  SAL::logTimed(getSetLog, SAL::LOG_INFO, "%s(): %d actions", "SetPermissionDelegate::goRCS", int(m_actions.size()));
  WatcherInfoPtr info = m_manager->getWatcherInfo(SipUri(m_identity->getUri()));
  if (m_actions.empty()) {
    if (m_listener) m_listener->onPermissionsUpdated(m_identity->getUri(), info.get());
    ended();
    return;
  }
  // A copy, because edited removes the front entry and an answer may come before this method has
  // returned.
  const Action action = m_actions.front();
  const bool lists = getLists();
  BuddyListEntryPtr list = lists ? listNamed(action.list) : nullptr;
  // The list was there when the edit was planned but may have gone since. The change then stops,
  // and edits already made are not undone.
  if (!list) {
    if (lists) SAL::logTimed(getSetLog, SAL::LOG_WARN, "list '%s' is not available", action.list.c_str());
    if (m_listener) m_listener->onPermissionsFailed(m_identity->getUri(), info.get(), SipUri());
    ended();
    return;
  }
  if (action.kind == 1) {
    SAL::logTimed(getSetLog, SAL::LOG_INFO, "%s() removing %s from list %s", "SetPermissionDelegate::goRCS",
                  m_watcher.getAddress(true).c_str(), action.list.c_str());
    m_xdms->deleteContact(m_identity, m_watcher, list, this);
    return;
  }
  SAL::logTimed(getSetLog, SAL::LOG_INFO, "%s() adding %s to list %s", "SetPermissionDelegate::goRCS",
                m_watcher.getAddress(true).c_str(), action.list.c_str());
  // The entry is built here to carry the time of revocation, which sweepRevoked needs to find it
  // when it has expired.
  if (action.list.compare("rcs_revokedcontacts") == 0) {
    BuddyListEntryPtr entry = BuddyListEntry::createEntry(m_watcher, nullptr);
    entry->touchLastModified();
    m_xdms->addContact(m_identity, entry, list, this);
  } else {
    m_xdms->addContact(m_identity, m_watcher, list, this);
  }
}

// The order matters: the WatcherInfo is refreshed first, so the listener sees the new state when
// goRCS reports success, and the finished edit must be dropped before goRCS looks at the front
// again.
void SetPermissionDelegate::edited() {
  SAL::SmartPtr<XdmsTask> keep(this);
  m_manager->updateFromResourceLists(m_identity);
  if (!m_actions.empty()) m_actions.pop_front();
  goRCS();
}

// The rest of the plan is abandoned. The listener is told before ended lets the next change start.
void SetPermissionDelegate::failed() {
  SAL::logTimed(getSetLog, SAL::LOG_WARN, "%s(): for user %s", "SetPermissionDelegate::failed",
                m_watcher.getAddress(true).c_str());
  WatcherInfoPtr info = m_manager->getWatcherInfo(SipUri(m_identity->getUri()));
  if (m_listener) m_listener->onPermissionsFailed(m_identity->getUri(), info.get(), m_watcher);
  ended();
}

void SetPermissionDelegate::ended() {
  // Runs once for each delegate. A second call would tell the manager that another change had
  // ended and start a waiting one beside the one still running.
  if (m_ended) return;
  m_ended = true;
  m_manager->permissionChangeEnded();
}

// Additions and removals end in the same step, since the front of the plan already says which edit
// was under way.
void SetPermissionDelegate::onAddContactSucceeded(IdentityPtr, const Uri&, BuddyListEntryPtr) {
  SAL::logTimed(getSetLog, SAL::LOG_INFO, "%s(): for user %s", "SetPermissionDelegate::onAddContactSucceeded",
                m_watcher.getAddress(true).c_str());
  edited();
}

void SetPermissionDelegate::onDeleteContactSucceeded(IdentityPtr, const Uri&, BuddyListEntryPtr) {
  SAL::logTimed(getSetLog, SAL::LOG_INFO, "%s(): for user %s", "SetPermissionDelegate::onDeleteContactSucceeded",
                m_watcher.getAddress(true).c_str());
  edited();
}

// A failed edit is not tried again; it ends the whole change.
void SetPermissionDelegate::onAddContactFailed(IdentityPtr, const Uri&, BuddyListEntryPtr) {
  SAL::logTimed(getSetLog, SAL::LOG_WARN, "%s(): for user %s", "SetPermissionDelegate::onAddContactFailed",
                m_watcher.getAddress(true).c_str());
  failed();
}

void SetPermissionDelegate::onDeleteContactFailed(IdentityPtr, const Uri&, BuddyListEntryPtr) {
  SAL::logTimed(getSetLog, SAL::LOG_WARN, "%s(): for user %s", "SetPermissionDelegate::onDeleteContactFailed",
                m_watcher.getAddress(true).c_str());
  failed();
}

}  // namespace SIP
