#pragma once
// The watcher-info manager of the RCS presence modes: the pres-rules
// document is a fixed set of rules granting presence to whole XDMS lists;
// a watcher's permission is the list it belongs to. The manager provisions
// and checks the rules, derives the record's permission lists from the
// resource lists, changes permissions through SetPermissionDelegate tasks,
// drops contacts that reject the user, and sweeps long-revoked watchers out
// of "rcs_revokedcontacts" every hour ("RCS Hourly Timer" on the stack's
// timer manager).
#include <deque>

#include "Enablers/Presence/impl/PresenceRule.h"
#include "Enablers/Presence/impl/WatcherInfo.h"
#include "SAL/OS/TimerManager.h"

namespace SIP {

// What onRlmi tells about a contact whose presence was rejected. The removal
// that precedes the call may be answered after the target's owner let it go:
// the removal holds a reference to it.
class RejectedContactTarget : public virtual RefCounter {
 public:
  virtual ~RejectedContactTarget() = default;
  virtual void onContactRejected(const Uri& contact) = 0;
};

class RCSWatcherInfoManager : public WatcherInfoManagerImpl, public XdmsListListener, public SAL::TimerHandler {
 public:
  RCSWatcherInfoManager(SIPStack* stack, SubscriptionManager* subscriptions, XCAPAuthenticatingClient* xcap,
                        PresenceXdmsClientImpl* xdms);
  ~RCSWatcherInfoManager() override;

  void onRlmi(IdentityPtr identity, const SimpleMessage& rlmi, PresenceXdmsClientImpl* xdms, void* target) override;
  void setWatcherPermission(IdentityPtr identity, const Uri& watcher, WatcherPermissionListener* listener,
                            int32_t permission) override;
  void removeWatcherPermission(IdentityPtr identity, const Uri& watcher, WatcherPermissionListener* listener,
                               int32_t permission) override;
  void provisionPresenceRules(IdentityPtr identity, WatcherPermissionListener* listener) override;
  void reset() override;
  bool isSharingPresenceWith(const Uri& uri) override;
  bool parsePresenceRules(IdentityPtr identity, const TiXmlDocument& document, WatcherInfo& info) override;
  using WatcherInfoManagerImpl::parsePresenceRules;
  virtual void writePresenceRules(WatcherInfoPtr info, WatcherPermissionListener* listener);

  // Refills the record's permission lists from the cached resource lists.
  bool updateFromResourceLists(IdentityPtr identity);
  // The rule this manager writes under the id; false for an unknown id or
  // without identity.
  bool buildRule(const char* id, IdentityPtr identity, PresenceRule& out);
  // The provisioned document; the caller owns it.
  TiXmlDocument* buildPresenceRules(IdentityPtr identity);
  PresenceXdmsClientImpl* getXdms() { return m_xdmsClient.get(); }

  void onSubscribeSuccessful(Subscription* subscription, MessagePtr& response, MessagePtr& request) override;
  void onListChanged(IdentityPtr identity, const Uri& entryUri, BuddyListEntryPtr list) override;
  void onTimer(uint64_t timerId, void* arg, const aString& timerName) override;

  // Permission changes run one after the other: a change is queued on the
  // XDMS client only once the one before it has ended, so each decides its
  // edits on the lists the one before left.
  void startPermissionChange(SAL::SmartPtr<XdmsTask> change) SAL_EXCLUDES(m_changeLock);
  // Told by a change when it has ended, whatever its outcome.
  void permissionChangeEnded() SAL_EXCLUDES(m_changeLock);

 private:
  void sweepRevoked();

  SAL::TimerToken m_hourlyTimer{"RCS Hourly Timer", true};
  SAL::Mutex m_changeLock;
  std::deque<SAL::SmartPtr<XdmsTask>> m_waitingChanges SAL_GUARDED_BY(m_changeLock);
  bool m_changeRunning SAL_GUARDED_BY(m_changeLock) = false;
};

// One permission change of the RCS manager: the watcher moves into the list
// of the new permission and out of the other permission lists, one list edit
// at a time through the XDMS client's tasks.
class SetPermissionDelegate : public XdmsTask, public AddContactListener, public DeleteContactListener {
 public:
  SetPermissionDelegate(RCSWatcherInfoManager* manager, PresenceXdmsClientImpl* xdms,
                        WatcherPermissionListener* listener, IdentityPtr identity, const Uri& watcher,
                        int32_t permission, bool remove);
  void go() override;
  void onAddContactSucceeded(IdentityPtr identity, const Uri& entryUri, BuddyListEntryPtr list) override;
  void onAddContactFailed(IdentityPtr identity, const Uri& entryUri, BuddyListEntryPtr list) override;
  void onDeleteContactSucceeded(IdentityPtr identity, const Uri& entryUri, BuddyListEntryPtr list) override;
  void onDeleteContactFailed(IdentityPtr identity, const Uri& entryUri, BuddyListEntryPtr list) override;

  // The list of a permission when setting it; null for none.
  static const char* listOf(int32_t permission);

 private:
  struct Action {
    int32_t kind;  // 0 add, 1 remove
    aString list;
  };
  bool getLists();
  BuddyListEntryPtr listNamed(const aString& name);
  void addToList(const char* target);
  void goRCS();
  void edited();
  void failed();
  // Tells the manager, once, that this change has ended.
  void ended();

  std::deque<Action> m_actions;
  BuddyListEntryPtr m_tree;
  BuddyListEntryPtr m_rcs, m_basicSpi, m_poll, m_pollBasicSpi, m_blocked, m_revoked, m_anonFetch;
  SipUri m_watcher;
  IdentityPtr m_identity;
  SAL::SmartPtr<PresenceXdmsClientImpl> m_xdms;
  SAL::SmartPtr<RCSWatcherInfoManager> m_manager;
  SAL::SmartPtr<WatcherPermissionListener> m_listener;
  int32_t m_permission;
  bool m_remove;
  bool m_ended = false;
};

}  // namespace SIP
