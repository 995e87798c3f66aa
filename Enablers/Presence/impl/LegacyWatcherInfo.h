#pragma once
// The watcher-info manager of the basic presence modes: the owner's
// permissions live in one pres-rules document with one rule per permission
// (allow, block, polite-block) holding the watchers, and the rule "other"
// with the default permission. The document is read after a fetch, written
// whole after every change, and a one-rule default is provisioned when the
// server has none or holds one that cannot be read.
#include "Enablers/Presence/impl/WatcherInfo.h"

namespace SIP {

class LegacyWatcherInfoManager : public WatcherInfoManagerImpl {
 public:
  LegacyWatcherInfoManager(SIPStack* stack, SubscriptionManager* subscriptions, XCAPAuthenticatingClient* xcap,
                           PresenceXdmsClientImpl* xdms);

  void setDefaultPermission_Legacy(IdentityPtr identity, WatcherPermissionListener* listener,
                                   int32_t permission) override;
  void setWatcherPermission(IdentityPtr identity, const Uri& watcher, WatcherPermissionListener* listener,
                            int32_t permission) override;
  void removeWatcherPermission(IdentityPtr identity, const Uri& watcher, WatcherPermissionListener* listener,
                               int32_t permission) override;
  void provisionPresenceRules(IdentityPtr identity, WatcherPermissionListener* listener) override;
  bool parsePresenceRules(IdentityPtr identity, const TiXmlDocument& document, WatcherInfo& info) override;
  using WatcherInfoManagerImpl::parsePresenceRules;
  virtual void writePresenceRules(WatcherInfoPtr info, WatcherPermissionListener* listener);

  // The document writePresenceRules sends for the record; the caller owns it.
  TiXmlDocument* buildPresenceRules(WatcherInfo& info);

  enum Change : int32_t { ChangeSet = 0, ChangeRemove = 1, ChangeDefault = 2 };
  // Applies a change to the loaded rules and writes them when they changed.
  void applyChange(IdentityPtr identity, int32_t change, const Uri& watcher, WatcherPermissionListener* listener,
                   int32_t permission);
};

}  // namespace SIP
