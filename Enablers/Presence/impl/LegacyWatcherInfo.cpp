// The legacy watcher-info manager: one pres-rules document with per-watcher
// allow, block and polite-block rules and a default rule.
#include "Enablers/Presence/impl/LegacyWatcherInfo.h"

#include <memory>
#include <string>

#include "Enablers/Presence/impl/PresenceTuple.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/XmlNormalizer.h"

// Keeps an owner's watcher permissions as one pres-rules document on the server and turns each
// change into a rewrite of the whole document. Set, remove and default changes meet in
// applyChange, which edits the lists of the WatcherInfo record under m_lock and then has
// writePresenceRules build and send the document. A record whose rules are not loaded yet takes a
// detour: a DeferredChange waits for the fetch and then calls applyChange again. Parsing fills the
// same record from a fetched document, so the element names and rule ids read there must match
// those written.
SAL_LOG_CHANNEL(getLegacyLog, "sip.watcherinfomanager.legacy")

namespace SIP {

namespace {

const char* const kCp = "urn:ietf:params:xml:ns:common-policy";
const char* const kPr = "urn:ietf:params:xml:ns:pres-rules";
const char* const kOpr = "urn:oma:xml:prs:pres-rules";

// Qualified names are spelled as namespace, colon and local name, so "rule" becomes
// "urn:ietf:params:xml:ns:common-policy:rule". The builder and the parser must agree on this form.
std::string cp(const char* local) { return std::string(kCp) + ":" + local; }

// The parent owns the new element once it is linked. The returned pointer lets calls nest into a
// path such as rule, conditions, identity.
TiXmlElement* add(TiXmlNode& parent, const std::string& name) {
  auto* element = new TiXmlElement(name.c_str());
  parent.LinkEndChild(element);
  return element;
}

// A value without a case of its own, WatcherPermission_Invalid included, comes out as allow, so a
// provisioned document always carries a sub-handling word.
const char* defaultWord(int32_t permission) {
  switch (permission) {
    case WatcherPermission_Block: return "block";
    case WatcherPermission_PoliteBlock: return "polite-block";
    case WatcherPermission_Confirm: return "confirm";
    default: return "allow";
  }
}

int findWatcher(const SAL::Array<Uri>& list, const Uri& watcher) { return findUriByAddress(list, watcher); }

// A change asked for before the rules were loaded: the rules are fetched
// first (and provisioned when the server has none), then the change is
// applied to what the server holds.
class DeferredChange : public WatcherPermissionListener {
 public:
  // Manager, identity and listener are held by smart pointers and the watcher as a member of its
  // own, since the answer to the fetch may come after the caller's arguments are gone.
  DeferredChange(LegacyWatcherInfoManager* manager, IdentityPtr identity, int32_t change, const Uri& watcher,
                 WatcherPermissionListener* listener, int32_t permission)
      : m_manager(manager),
        m_identity(identity),
        m_change(change),
        m_watcher(watcher),
        m_listener(listener),
        m_permission(permission) {}
  // Calls applyChange again with the stored arguments, this time for the loaded rules. m_done is
  // set before the call, so a further notification during or after it cannot apply the change
  // twice.
  void onPresenceRulesLoaded(const Uri&, WatcherInfo*) override {
    if (m_done) return;
    m_done = true;
    m_manager->applyChange(m_identity, m_change, m_watcher, m_listener.get(), m_permission);
  }
  // Permission updates do not end the wait; only a load or a failure does.
  void onPermissionsUpdated(const Uri&, WatcherInfo*) override {}
  // Reports the watcher of the waiting change instead of the one passed in, because that is the
  // one the caller asked about. Once an outcome has arrived, later ones are ignored.
  void onPermissionsFailed(const Uri& owner, WatcherInfo* info, const Uri&) override {
    if (m_done) return;
    m_done = true;
    if (m_listener) m_listener->onPermissionsFailed(owner, info, m_watcher);
  }
  // The rules could not be fetched: the change is not made.
  void onPresenceRulesFetchFailed(const Uri& owner, WatcherInfo* info) override {
    onPermissionsFailed(owner, info, m_watcher);
  }

 private:
  SAL::SmartPtr<LegacyWatcherInfoManager> m_manager;
  IdentityPtr m_identity;
  int32_t m_change;
  SipUri m_watcher;
  SAL::SmartPtr<WatcherPermissionListener> m_listener;
  int32_t m_permission;
  bool m_done = false;
};

}  // namespace

LegacyWatcherInfoManager::LegacyWatcherInfoManager(SIPStack* stack, SubscriptionManager* subscriptions,
                                                   XCAPAuthenticatingClient* xcap, PresenceXdmsClientImpl* xdms)
    : WatcherInfoManagerImpl(stack, subscriptions, xcap, xdms) {}

void LegacyWatcherInfoManager::setWatcherPermission(IdentityPtr identity, const Uri& watcher,
                                                    WatcherPermissionListener* listener, int32_t permission) {
  applyChange(identity, ChangeSet, watcher, listener, permission);
}

void LegacyWatcherInfoManager::removeWatcherPermission(IdentityPtr identity, const Uri& watcher,
                                                       WatcherPermissionListener* listener, int32_t permission) {
  applyChange(identity, ChangeRemove, watcher, listener, permission);
}

void LegacyWatcherInfoManager::setDefaultPermission_Legacy(IdentityPtr identity, WatcherPermissionListener* listener,
                                                           int32_t permission) {
  // The empty SipUri only fills the watcher parameter, which the ChangeDefault branch does not
  // use. If the rules have to be fetched first and that fails, the listener is given this empty
  // URI.
  applyChange(identity, ChangeDefault, SipUri(), listener, permission);
}

// Reads the loaded flag under m_lock, then edits the lists under a second hold of it. The record
// is changed before the document goes out, so it already shows the change while the request is
// under way. writePresenceRules takes the lock itself and is therefore called after the scope has
// ended.
void LegacyWatcherInfoManager::applyChange(IdentityPtr identity, int32_t change, const Uri& watcher,
                                           WatcherPermissionListener* listener, int32_t permission) {
  WatcherInfoPtr info = getOrCreateWatcherInfo(identity, nullptr);
  if (!info) return;
  bool loaded;
  {
    SAL::MutexLock lock(m_lock);
    loaded = info->m_rulesLoaded;
  }
  if (!loaded) {
    // Writing now would build the document from empty lists and delete the
    // watchers' rules on the server.
    SAL::logTimed(getLegacyLog, SAL::LOG_WARN, "%s: Presence rules not loaded yet, fetching them first",
                  "SIP::LegacyWatcherInfoManager::applyChange");
    // The adopted reference lasts until the end of this statement; after that the DeferredChange
    // lives by the references others hold. Nothing has been edited yet, so if the fetch fails this
    // change leaves no trace in the lists.
    fetchPresenceRules(identity,
                       SAL::adopt<WatcherPermissionListener>(
                           new DeferredChange(this, identity, change, watcher, listener, permission))
                           .get(),
                       true);
    return;
  }
  bool write = true;
  {
    SAL::MutexLock lock(m_lock);
    // A permission other than allow, block or polite-block, such as confirm, has no list and
    // leaves target null.
    SAL::Array<Uri>* target = nullptr;
    if (permission == WatcherPermission_Allow) target = &info->m_allow;
    else if (permission == WatcherPermission_Block) target = &info->m_block;
    else if (permission == WatcherPermission_PoliteBlock) target = &info->m_politeBlock;
    if (change == ChangeDefault) {
      info->m_defaultPermission = permission;
    } else if (change == ChangeSet) {
      // Nothing is written when the permission has no list or the watcher is already in it, which
      // spares a request that would leave the rules as they are.
      if (!target || findWatcher(*target, watcher) >= 0) {
        write = false;
      } else {
        target->add(watcher);
        // Moving a watcher from allow to block adds it to m_block and takes it out of m_allow and
        // m_politeBlock. Otherwise two rules of the document would name the same watcher with
        // different handling.
        for (SAL::Array<Uri>* other : {&info->m_allow, &info->m_block, &info->m_politeBlock})
          if (other != target) removeUriByAddress(*other, watcher);
      }
    } else if (target) {
      // The result of the removal decides whether a write follows, so a watcher that was not in
      // this list causes no request.
      write = removeUriByAddress(*target, watcher);
    }
  }
  if (write) writePresenceRules(info, listener);
}

// Reads the record without locking, so the caller must hold m_lock, as writePresenceRules does.
// With two allowed watchers, one blocked and none polite-blocked, the document gets the rules
// allow, block and other, the first with two "one" elements.
TiXmlDocument* LegacyWatcherInfoManager::buildPresenceRules(WatcherInfo& info) {
  auto* document = new TiXmlDocument();
  document->LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
  TiXmlElement* root = add(*document, cp("ruleset"));
  const struct {
    const char* id;
    const SAL::Array<Uri>* list;
  } rules[] = {{"allow", &info.m_allow}, {"block", &info.m_block}, {"polite-block", &info.m_politeBlock}};
  for (const auto& rule : rules) {
    if (rule.list->isEmpty()) continue;
    TiXmlElement* element = add(*root, cp("rule"));
    element->SetAttribute("id", rule.id);
    TiXmlElement* identity = add(*add(*element, cp("conditions")), cp("identity"));
    for (const Uri& watcher : *rule.list) add(*identity, cp("one"))->SetAttribute("id", watcher.getAddress(true).c_str());
    // The rule id doubles as the sub-handling word. It goes into the OMA namespace here, while the
    // rule "other" uses the IETF one, so parsePresenceRules has to look in both.
    SAL::xmlAddTextElement(*add(*element, cp("actions")), (std::string(kOpr) + ":sub-handling").c_str(),
                           aString(rule.id));
  }
  TiXmlElement* other = add(*root, cp("rule"));
  other->SetAttribute("id", "other");
  add(*add(*add(*other, cp("conditions")), cp("identity")), cp("many"));
  // Confirm gets its word here and the other values go through watcherPermissionToText. An empty
  // word leaves the sub-handling element without text.
  const char* word = info.m_defaultPermission == WatcherPermission_Confirm
                         ? "confirm"
                         : watcherPermissionToText(info.m_defaultPermission);
  TiXmlElement* sub = add(*add(*other, cp("actions")), std::string(kPr) + ":sub-handling");
  if (*word) sub->LinkEndChild(new TiXmlText(word));
  SAL::XmlNamespaceNormalizer normalizer;
  // Common-policy becomes the default namespace and pres-rules gets the prefix pr, the same choice
  // as in the text of provisionPresenceRules.
  normalizer.setPrefix(kCp, "");
  normalizer.setPrefix(kPr, "pr");
  normalizer.declareNamespaces(*document);
  return document;
}

void LegacyWatcherInfoManager::writePresenceRules(WatcherInfoPtr info, WatcherPermissionListener* listener) {
  if (!info) return;
  std::unique_ptr<TiXmlDocument> document;
  IdentityPtr identity;
  {
    SAL::MutexLock lock(m_lock);
    // The document is built and the identity taken under one hold of the lock, so both belong to
    // the same state of the record. The request afterwards needs only these locals.
    document.reset(buildPresenceRules(*info));
    identity = info->m_identity;
  }
  if (!identity) return;
  putPresRules(identity, *document, Update, listener, true);
}

// Takes nothing but the default permission from the record; its watcher lists do not go into this
// document. A default of polite-block gives a single rule "other" that applies to many, with
// polite-block as its sub-handling.
void LegacyWatcherInfoManager::provisionPresenceRules(IdentityPtr identity, WatcherPermissionListener* listener) {
  WatcherInfoPtr info = getOrCreateWatcherInfo(identity, nullptr);
  if (!info) return;
  int32_t permission;
  {
    SAL::MutexLock lock(m_lock);
    permission = info->m_defaultPermission;
  }
  const std::string text = std::string(
                               "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><ruleset "
                               "xmlns=\"urn:ietf:params:xml:ns:common-policy\" "
                               "xmlns:pr=\"urn:ietf:params:xml:ns:pres-rules\"><rule id=\"other\"><conditions><identity>"
                               "<many/></identity></conditions><actions><pr:sub-handling>") +
                           defaultWord(permission) + "</pr:sub-handling></actions></rule></ruleset>";
  TiXmlDocument document;
  SAL::parseXmlDocument(document, aString(text.c_str(), int(text.size())));
  putPresRules(identity, document, Provision, listener, false);
}

// A document without rules, a rule without an id or an unknown id ends the reading at once with
// false. A fault inside a known rule also gives false, but the remaining rules are still read.
// Watchers are appended to the lists in info and stay there when the result is false, so a caller
// that wants only the document's entries must pass empty lists.
bool LegacyWatcherInfoManager::parsePresenceRules(IdentityPtr, const TiXmlDocument& document, WatcherInfo& info) {
  const char* name = "SIP::LegacyWatcherInfoManager::parsePresenceRules";
  const TiXmlElement* root = document.RootElement();
  const std::string ruleTag = cp("rule");
  if (!root || !root->FirstChildElement(ruleTag.c_str())) return false;
  bool result = true;
  for (const TiXmlElement* rule = root->FirstChildElement(ruleTag.c_str()); rule;
       rule = rule->NextSiblingElement(ruleTag.c_str())) {
    const char* idText = presencexml::unprefixedAttribute(*rule, cp("id").c_str(), "id");
    if (!idText) {
      SAL::logTimed(getLegacyLog, SAL::LOG_WARN, "%s: Rule is missing an id attribute", name);
      return false;
    }
    const std::string id = idText;
    const TiXmlElement* actions = rule->FirstChildElement(cp("actions").c_str());
    const TiXmlElement* identity = SAL::xmlChild(SAL::xmlChild(rule, cp("conditions").c_str()), cp("identity").c_str());
    if (id == "allow" || id == "all-services" || id == "block" || id == "polite-block") {
      const TiXmlElement* sub = SAL::xmlChild(actions, (std::string(kPr) + ":sub-handling").c_str());
      // buildPresenceRules writes the listed rules in the OMA namespace, so without this second
      // look the manager could not read its own documents.
      if (!sub) sub = SAL::xmlChild(actions, (std::string(kOpr) + ":sub-handling").c_str());
      const bool hasText = sub && sub->FirstChild() && sub->FirstChild()->ToText();
      SAL::Array<Uri>* target = id == "allow"          ? &info.m_allow
                                : id == "block"        ? &info.m_block
                                : id == "polite-block" ? &info.m_politeBlock
                                                       : nullptr;
      // The id alone chooses the list; the text is only checked for being there. "all-services"
      // has no list and so gives a false result, yet it does not stop the loop as an unknown id
      // does.
      if (!hasText || !target) {
        SAL::logTimed(getLegacyLog, SAL::LOG_WARN, "%s: Missing or unknown rule '%s'", name, idText);
        result = false;
      }
      if (!target) continue;
      for (const TiXmlElement* one = SAL::xmlChild(identity, cp("one").c_str()); one;
           one = one->NextSiblingElement(cp("one").c_str())) {
        const char* watcher = presencexml::unprefixedAttribute(*one, cp("id").c_str(), "id");
        // An entry without an id is passed over and does not affect the result.
        if (watcher) target->add(SipUri(watcher));
      }
    } else if (id == "other") {
      const TiXmlElement* sub = SAL::xmlChild(actions, (std::string(kPr) + ":sub-handling").c_str());
      const TiXmlNode* first = sub ? sub->FirstChild() : nullptr;
      info.m_defaultPermission = watcherPermissionFromText(first && first->ToText() ? first->Value() : nullptr);
      if (info.m_defaultPermission == WatcherPermission_Invalid) {
        SAL::logTimed(getLegacyLog, SAL::LOG_WARN, "%s: Missing or incorrect sub-handling for rule '%s'", name, idText);
        result = false;
      } else if (!SAL::xmlChild(identity, cp("many").c_str())) {
        // The default permission has already been stored at this point; the missing element only
        // turns the result to false.
        SAL::logTimed(getLegacyLog, SAL::LOG_WARN, "%s: Missing <many/> element for rule '%s'", name, idText);
        result = false;
      }
    } else {
      SAL::logTimed(getLegacyLog, SAL::LOG_WARN, "%s: Unknown rule '%s'", name, idText);
      return false;
    }
  }
  return result;
}

}  // namespace SIP
