#pragma once
// The presence manager as its users see it: one per SIP client, it downloads
// the user's contact lists, publishes the user's own presence, subscribes to
// the contacts' presence and reports through SIP::PresenceHandler.
//
// The SIP client holds the manager through this interface only (the client
// library does not link the presence library): everything the interface
// names is declared here or forward-declared.
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/Log/LogChannel.h"
#include "SIP/Types/SipMessage.h"
#include "SIP/Types/Uri.h"

namespace SIP {

class BuddyListEntry;
class HardStateListener;
class PresenceXdmsClientImpl;
class Publication;
class Publisher;
class SIPStackIdentity;
class SimpleMessage;
class Subscription;
class SubscriptionListener;
class UserPresence;
class WatcherInfo;
class WatcherInfoHandler;
class WatcherInfoManager;
class WatcherPermissionListener;
class XCAPClient;

// Presence manager states.
enum PresenceManagerState : int {
  PRESENCE_IDLE = 0,
  PRESENCE_DOWNLOADING_XDMS = 1,
  PRESENCE_READY = 2,
  PRESENCE_UNPUBLISHING = 3,
  PRESENCE_UNSUBSCRIBING = 4,
  PRESENCE_WAITING_NOTIFY = 5,
};

// The last RLMI instance state of a resource.
struct ResourceState {
  aString state;
  aString reason;
};

// The handlers' own log channel.
inline SAL::Logger* presenceHandlerLog(int level) {
  static SAL::LogChannelCache s_cache;
  return SAL::channelLogger(s_cache, "sip.presencehandler", level);
}

// What the presence manager reports. Called on the thread that delivered the
// event (the socket-queue thread for SIP, HTTP and XCAP results and client
// state changes, the client's timer thread for timers, the caller's thread for
// the manager's own operations), never with a lock of the manager held.
class PresenceHandler : public virtual RefCounter {
 public:
  ~PresenceHandler() override = default;
  virtual void onPresenceStateChange(int oldState, int newState) = 0;
  virtual void onUserPresenceChanged(SAL::SmartPtr<UserPresence> newPresence, SAL::SmartPtr<UserPresence> oldPresence) {
    (void)newPresence;
    (void)oldPresence;
  }
  virtual void onPublishSucceeded() {}
  virtual int getReserved() { return -1; }
  virtual void onPublishFailed(SAL::SmartPtr<Publication> publication, MessagePtr& response) {
    (void)publication;
    (void)response;
  }
  virtual void onAvatarUploadSucceeded(const char* text) {
    SAL::logTimed(presenceHandlerLog, SAL::LOG_INFO, "%s(%s): Not implemented",
                  "SIP::PresenceHandler::onAvatarUploadSucceeded", text ? text : "null");
  }
  virtual void onAvatarUploadFailed(int code, const char* text) {
    SAL::logTimed(presenceHandlerLog, SAL::LOG_WARN, "%s(%d %s): Not implemented",
                  "SIP::PresenceHandler::onAvatarUploadFailed", code, text ? text : "null");
  }
  virtual void onHardStateApplied() {}
  virtual void onHardStateFailure() {}
  virtual void onPutHardState(UserPresence* value) { (void)value; }
  virtual void onPutHardStateFailure() {}
  virtual void onWatcherInfo(const Uri& owner, WatcherInfo* info) {
    (void)owner;
    (void)info;
  }
  virtual void onWatcherRejected(const Uri& owner, const Uri& watcher) {
    (void)owner;
    (void)watcher;
  }
  virtual void onPresenceNotify(Subscription* subscription, const Uri& resource, const SimpleMessage& part) {
    (void)subscription;
    (void)resource;
    (void)part;
  }
  virtual void onResourceState(const Uri& resource, const ResourceState& state) {
    (void)resource;
    (void)state;
  }
};

typedef SAL::SmartPtr<PresenceHandler> PresenceHandlerPtr;

// The contacts' presence, keyed by contact address (no case).
typedef SAL::Map<aString, SAL::SmartPtr<UserPresence>> PresenceMap;

// Entered from application threads, the socket-queue thread and the client's
// timer thread; the implementation guards its own state.
class PresenceManager : public virtual RefCounter {
 public:
  ~PresenceManager() override = default;

  virtual void init() = 0;
  virtual void quit() = 0;
  virtual int getState() = 0;
  virtual void addHandler(PresenceHandler* handler) = 0;
  virtual void removeHandler(PresenceHandler* handler) = 0;
  virtual void addStateListener(PresenceHandlerPtr listener) = 0;
  virtual void removeStateListener(PresenceHandlerPtr listener) = 0;
  virtual void publishAndSignOut() = 0;
  virtual SAL::SmartPtr<Subscription> subscribe(const Uri& resource, const SAL::Array<aString>& accepts,
                                                const char* event, int expires, SubscriptionListener* listener) = 0;
  virtual SAL::SmartPtr<Subscription> subscribe(const Uri& resource, const char* accept, const char* event, bool list,
                                                int expires, SubscriptionListener* listener) = 0;
  virtual bool unsubscribe(const Uri& resource, const char* event) = 0;
  virtual SAL::SmartPtr<Subscription> subscribeToPollList() = 0;
  virtual SAL::SmartPtr<Publisher> getPublisher() = 0;
  virtual bool fetchHardState(HardStateListener* listener) = 0;
  virtual bool fetchPresenceRules(WatcherPermissionListener* listener) = 0;
  virtual bool subscribeToWatcherInfo(WatcherInfoHandler* handler) = 0;
  virtual SAL::SmartPtr<WatcherInfoManager> getWatcherInfoManager() = 0;
  virtual SAL::SmartPtr<BuddyListEntry> getBuddyList() = 0;
  virtual SAL::SmartPtr<BuddyListEntry> getDefaultList() = 0;
  virtual void downloadAvatar(SAL::SmartPtr<UserPresence> presence) = 0;
  virtual bool uploadAvatar(const char* path) = 0;
  virtual aString getTempUploadAvatarPath() = 0;
  virtual aString getAvatarFolder() = 0;
  virtual bool publishLocalPresence() = 0;
  virtual void publishWhenReady() = 0;
  // The user's own presence document (a live object: changes made to it are
  // published by the next publishLocalPresence).
  virtual SAL::SmartPtr<UserPresence> getLocalPresence() = 0;
  virtual SAL::SmartPtr<UserPresence> getUserPresence(const Uri& contact) = 0;
  // A copy of the contacts' presence table.
  virtual void getPresences(PresenceMap& out) = 0;
  virtual bool isPresenceEnabled() = 0;
  virtual bool isPublishEnabled() = 0;
  virtual bool isXdmsEnabled() = 0;
  virtual SAL::SmartPtr<PresenceXdmsClientImpl> getXdmsClient() = 0;
  virtual SAL::SmartPtr<XCAPClient> getXcapClient() = 0;
  virtual bool isDefaultListSubscribed() = 0;
  virtual void setOfflinePresence() = 0;
  virtual aString getDisplayName(const Uri& contact) = 0;
  virtual SAL::SmartPtr<SIPStackIdentity> getStackIdentity() = 0;
  virtual void downloadContacts() = 0;
  virtual SAL::SmartPtr<UserPresence> getLiveStatePresence() = 0;
};

typedef SAL::SmartPtr<PresenceManager> PresenceManagerPtr;

}  // namespace SIP
