/*
 * Finds out, caches and announces what contacts' devices can do, and publishes the user's own
 * capabilities through presence. Queries leave as SIP OPTIONS or presence SUBSCRIBE, at once or
 * through a polling queue; their answers pass through storeCaps, which merges them into an SQLite
 * cache and tells the listener of changes, and onServiceReply, which frees the pending place and
 * moves the queue on. A reload compares the provider's contacts with the cache and fills that
 * queue. m_lock guards queues and settings, m_dbLock the database and m_publishLock the
 * publication state; m_dbLock may be held while m_lock is taken, not the reverse. init comes
 * before start.
 */
#include "Enablers/RCS/impl/RcseCapabilitiesImpl.h"

#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <string>
#include <vector>

#include "Enablers/Client/impl/MobileTech.h"
#include "Enablers/RCS/impl/ContactSweepImpl.h"
#include "Enablers/Client/impl/SIPClientImpl.h"
#include "Enablers/Client/impl/UriFormatterImpl.h"
#include "Enablers/Presence/impl/ServiceTuple.h"
#include "Enablers/Presence/impl/UserPresence.h"
#include "Enablers/Presence/impl/WatcherInfo.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/File.h"
#include "SAL/OS/Device.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Codecs/H264SDP.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Stack/TransactionManager.h"
#include "SIP/Types/SDPMediaDescription.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"
#include "tinyxml.h"

SAL_LOG_CHANNEL(getCapsLog, "rcse.capabilities")

using SAL::aString;
using SAL::ConfigurationStore;

namespace RCS {

namespace {

// Limits both the pending single queries in runNextRequest and the open subscriptions in
// subscribeList. Queries sent directly by queryUri are counted among the pending ones but are not
// held back by it.
constexpr int kMaxPending = 5;
// checkDbVersion writes the version as a literal 2 in its INSERT. Raising this constant alone
// would make each start find an older version and drop the tables again.
constexpr int kSchemaVersion = 2;
const char kJoynOffline[] = RCS_IARI("rcs.carrabel.joyn-offline");
const char kAnonymous[] = "sip:anonymous@anonymous.invalid";

int64_t nowMs() { return SAL::Time::currentTimeMs(); }

// Tests the prefix without regard to case, so "VoLTE20" counts as well; the places that need that
// scheme alone test for it separately.
bool volteScheme() { return ConfigurationStore::getString("ServiceScheme", "").startsWithNoCase("VoLTE"); }

bool hasTag(const SAL::Array<aString>& list, const char* tag) {
  for (const aString& item : list)
    if (item == tag) return true;
  return false;
}

bool isAnonymous(const SIP::Uri& uri) { return uri.getAddress(true).compareNoCase(kAnonymous) == 0; }

// Wraps each id in carets, so "12" and "7" give "^12^^7^". reloadRow can then look for "^2^"
// without matching inside 12. Empty ids are skipped, and a null list gives empty text.
aString joinIds(const SAL::Array<aString>* ids) {
  aString out;
  if (!ids) return out;
  for (const aString& id : *ids) {
    if (id.isEmpty()) continue;
    out += "^";
    out += id;
    out += "^";
  }
  return out;
}

// SQLite answers a null pointer for a NULL column; it becomes empty text here, which parseTime
// turns into -1.
aString columnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return aString(text ? reinterpret_cast<const char*>(text) : "");
}

// -1 stands for "no answer yet" throughout the cache. strtoll gives 0 for text that does not start
// with a number.
int64_t parseTime(const aString& text) {
  if (text.isEmpty()) return -1;
  return strtoll(text.c_str(), nullptr, 10);
}

// The timestamp columns are TEXT; this decimal form is what parseTime reads back.
aString timeText(int64_t timeMs) { return aString::formatted("%" PRId64, timeMs); }

}  // namespace

// ================================================================ creation

void RcseCapabilitiesImpl::installFactory() { RcseCapabilities::setFactory(&RcseCapabilitiesImpl::create); }

void RcseCapabilitiesImpl::create(SAL::SmartPtr<RcseCapabilities>& out, SIP::SIPClient* client,
                                  OptionsManagerImpl* options) {
  (new RcseCapabilitiesImpl(out, client, options))->release();  // `out` holds it
}

RcseCapabilitiesImpl::RcseCapabilitiesImpl(SAL::SmartPtr<RcseCapabilities>& out, SIP::SIPClient* client,
                                           OptionsManagerImpl* options) {
  // out takes its reference before the handlers below are given `this`. create then releases the
  // reference that came with new, which leaves out as the holder.
  out = this;
  SAL_ASSERT(client);
  SAL::SmartPtr<SAL::TimerManager> timers = client ? client->getTimerManager() : nullptr;
  // Set here and kept through quit, which is why the timer helpers read it without m_lock.
  m_timerManager = timers;
  {
    SAL::MutexLock lock(m_lock);
    m_client = client;
    m_optionsManager = options;
    m_optionsEnabled = ConfigurationStore::getString("ulmar_options_enabled", "true") == "true";
    m_imCapAlwaysOn = ConfigurationStore::getInt("im_cap_always_on", 0) != 0;
    // The bits a contact keeps from its earlier capabilities when it can't be reached, see
    // onServiceDiscoveryFailed. onOmaReconfigured later sets and clears single bits in it.
    m_OfflineCapsMask = 0x400880;
    if (volteScheme()) {
      SAL_LOG_DEBUG(getCapsLog, "%s(): Adding volte voice/video cap to offline caps mask", "RcseCapabilitiesImpl");
      m_OfflineCapsMask |= CAP_VOLTE_VOICE_CAPABLE | CAP_VOLTE_VIDEO_CAPABLE;
    }
  }
  // The settings are read before the enabler registers with the client and the options manager, so
  // a callback that comes at once finds them filled.
  readDiscoveryMechanism();
  if (client) client->addHandler(this);
  if (options) options->setHandler(this);
}

RcseCapabilitiesImpl::~RcseCapabilitiesImpl() {
  SAL::MutexLock lock(m_lock);
  // The map holds plain pointers and owns the records. They are freed here in case quit never ran;
  // after quit the map is empty.
  for (auto& node : m_PendingSubscribes) delete node.value;
  m_PendingSubscribes.removeAll();
}

// Turns the client's mechanism into the default method of sendQuery: 3 and 4 give 2 (SUBSCRIBE),
// -1 gives 4 (nothing is sent) and switches querying off, and the rest give 1 (OPTIONS). Without a
// client the mechanism counts as 1.
int32_t RcseCapabilitiesImpl::readDiscoveryMechanism() {
  SAL::SmartPtr<SIP::SIPClient> client = clientRef();
  const int32_t mechanism = client ? client->getDiscoveryMechanism() : 1;
  SAL::MutexLock lock(m_lock);
  m_discoveryMechanism = mechanism;
  m_queryMethod = mechanism == -1 ? 4 : (mechanism == 3 || mechanism == 4) ? 2 : 1;
  if (mechanism == -1) m_optionsEnabled = false;
  return mechanism;
}

// The caller gets a reference of its own, so the client outlives a quit that empties the member
// meanwhile. It may be empty and has to be tested.
SAL::SmartPtr<SIP::SIPClient> RcseCapabilitiesImpl::clientRef() {
  SAL::MutexLock lock(m_lock);
  return m_client;
}

SAL::SmartPtr<OptionsManagerImpl> RcseCapabilitiesImpl::optionsRef() {
  SAL::MutexLock lock(m_lock);
  return m_optionsManager;
}

SAL::SmartPtr<ContactListProvider> RcseCapabilitiesImpl::providerRef() {
  SAL::MutexLock lock(m_lock);
  return m_contactProvider;
}

void RcseCapabilitiesImpl::setClient(SIP::SIPClient* client) {
  // Declared before the lock and so destroyed after it: the swap puts the previous client here,
  // and it is let go with m_lock already released.
  SAL::SmartPtr<SIP::SIPClient> old(client);
  SAL::MutexLock lock(m_lock);
  m_client.swap(old);
}

// The client's form of a contact is the key of the pending and queue maps; two written forms of
// one number must meet there. It takes m_lock through clientRef, so callers work out the key
// before they lock.
SIP::Uri RcseCapabilitiesImpl::normalize(const SIP::Uri& uri) {
  SAL::SmartPtr<SIP::SIPClient> client = clientRef();
  return client ? client->formatUri(uri) : uri;
}

// Compares without case against the identity's own URI and its associated ones. Without an
// identity nothing counts as the user's own.
bool RcseCapabilitiesImpl::isOwnUri(const SIP::Uri& uri) {
  SAL::SmartPtr<SIP::SIPStackIdentity> identity = getIdentity();
  if (!identity) return false;
  const aString address = uri.getAddress(true);
  if (SIP::Uri(identity->getUri()).getAddress(true).compareNoCase(address) == 0) return true;
  const SAL::Array<SIP::Uri> own(identity->getAssociatedUris());
  for (const SIP::Uri& item : own)
    if (item.getAddress(true).compareNoCase(address) == 0) return true;
  return false;
}

// ================================================================ timers

bool RcseCapabilitiesImpl::isTimerArmed(SAL::TimerToken& token) {
  if (!m_timerManager) return false;
  // A token may change on the timer side, so it is read under the timer manager's lock. Callers
  // may already hold m_lock, which fixes the order: m_lock first, then the manager's.
  m_timerManager->lock();
  const bool armed = token.isArmed();
  m_timerManager->unlock();
  return armed;
}

void RcseCapabilitiesImpl::armTimer(SAL::TimerToken& token, uint32_t delayMs, void* arg) {
  // Once quit has begun no timer is armed, so a late callback can't schedule work on an enabler
  // that is going down. cancelTimer has no such test, as quit itself needs it.
  if (m_timerManager && !m_quitting.load()) m_timerManager->setTimer(delayMs, this, arg, token);
}

void RcseCapabilitiesImpl::cancelTimer(SAL::TimerToken& token) {
  if (m_timerManager) m_timerManager->cancel(token);
}

// ================================================================ the client's calls

void RcseCapabilitiesImpl::setIdentity(const SAL::SmartPtr<SIP::SIPStackIdentity>& identity) {
  {
    // As in setClient, the previous identity leaves through a local that is destroyed after the
    // lock.
    SAL::SmartPtr<SIP::SIPStackIdentity> old(identity);
    SAL::MutexLock lock(m_lock);
    m_identity.swap(old);
  }
  if (SAL::SmartPtr<OptionsManagerImpl> options = optionsRef()) options->setIdentity(identity);
}

SAL::SmartPtr<SIP::SIPStackIdentity> RcseCapabilitiesImpl::getIdentity() {
  SAL::MutexLock lock(m_lock);
  return m_identity;
}

void RcseCapabilitiesImpl::onRegistered() {}

// Limits how often one URI is asked for, by the caller's clock. With the default gap of 2000 ms
// and a query at 10000, a call at 11500 is refused and one at 12000 goes on. The time is noted
// before queryUri runs, so it counts even if queryUri then declines.
bool RcseCapabilitiesImpl::queryUriDeferred(const SIP::Uri& uri, int64_t now) {
  const int64_t minGap = ConfigurationStore::getInt("RCSe.MinTimeBetweenQueries", 2000);
  {
    SAL::MutexLock lock(m_lock);
    int64_t last = -1;
    if (m_deferredQueries.lookup(uri, last) && now - last < minGap) return false;
    m_deferredQueries[uri] = now;
  }
  queryUri(uri, 0);
  return true;
}

// Answers 0 both for an unknown contact and for one without capabilities; getCaps tells the two
// apart and also reports age.
uint32_t RcseCapabilitiesImpl::getCachedCapabilities(const SIP::Uri& uri) {
  uint32_t caps = 0;
  getCaps(uri, caps);
  return caps;
}

void RcseCapabilitiesImpl::markFailedCall(const SIP::Uri& uri, int32_t state, int64_t timeMs) {
  // Other states are ignored. The time of the call goes along, so storeCaps can drop this failure
  // if a newer answer is already in the cache.
  if (state == 2) onServiceDiscoveryFailed(uri, 2, timeMs);
}

void RcseCapabilitiesImpl::getMyCapabilities(SAL::Array<aString>& tags) {
  if (SAL::SmartPtr<OptionsManagerImpl> options = optionsRef()) options->getOwnTags(tags);
}

uint32_t RcseCapabilitiesImpl::getStateFlags() {
  SAL::MutexLock lock(m_lock);
  return m_stateFlags;
}

void RcseCapabilitiesImpl::setStateFlags(uint32_t flags) {
  SAL::MutexLock lock(m_lock);
  m_stateFlags = flags;
}

// Completes the given tags from the configuration, hands them to the options manager, publishes if
// a tag that matters to presence changed, and tells the listener if the resulting mask changed.
void RcseCapabilitiesImpl::setMyCapabilities(const SAL::Array<aString>& tags) {
  SAL::SmartPtr<OptionsManagerImpl> options = optionsRef();
  if (!options) return;
  SAL::Array<aString> old;
  options->getOwnTags(old);
  // Worked on as a copy: the tags added below must not show up in the caller's array.
  SAL::Array<aString> fresh(tags);
  if (hasTag(fresh, tags::kIm) && ConfigurationStore::getInt("RCSE.Caps.AddOmaSipIm", 1) != 0) {
    SAL_LOG_INFO(getCapsLog, "%s(): Found RCS-e chat cap, adding +g.oma.sip-im tag", "setMyCapabilities");
    if (!hasTag(fresh, "+g.oma.sip-im")) fresh.add(aString("+g.oma.sip-im"));
  }
  SIP::PresenceManagerPtr manager = presenceManager();
  const bool publishing = manager && manager->isPublishEnabled();
  int32_t mechanism = 0;
  {
    SAL::MutexLock lock(m_lock);
    mechanism = m_discoveryMechanism;
  }
  const bool byPresence = mechanism == 2 || mechanism == 3 || mechanism == 4;
  if (publishing) {
    SAL_LOG_DEBUG(getCapsLog, "%s(): Setting +sp (from config)", "setMyCapabilities");
    if (!volteScheme() && !hasTag(fresh, tags::kSocialPresence)) fresh.add(aString(tags::kSocialPresence));
    if (byPresence) {
      SAL_LOG_DEBUG(getCapsLog, "%s(): Setting +dp (from config)", "setMyCapabilities");
      if (!hasTag(fresh, tags::kDiscoveryPresence)) fresh.add(aString(tags::kDiscoveryPresence));
    }
  }
  // Has to come before the publication, because addServCapsToPresenceDoc reads the tags back from
  // the options manager when no override is set.
  options->setOwnTags(fresh);
  const uint32_t oldCaps = options->capsFromTags(old);
  const uint32_t newCaps = options->capsFromTags(fresh);
  SAL_LOG_DEBUG(getCapsLog, "%s(): Caps set to 0x%x", "setMyCapabilities", newCaps);
  // Both conditions matter: without a presence mechanism, or with a change outside the tags that
  // tagsDiffer looks at, the new tags are stored but no document is sent.
  if (publishing && byPresence && tagsDiffer(old, fresh)) {
    if (manager->getState() == SIP::PRESENCE_READY) {
      // Seconds from the configuration, widened before the multiplication so that it can't
      // overflow 32 bits. With an interval of 60 and a publication 20 s ago, 20000 is below 60000
      // and the timer is armed for the remaining 40000 ms.
      const int64_t interval = int64_t(ConfigurationStore::getInt("Capabilities.Publish.MinInterval", 0)) * 1000;
      int64_t elapsed = 0;
      {
        SAL::MutexLock lock(m_publishLock);
        elapsed = nowMs() - m_lastPublishTime;
      }
      if (elapsed < interval) {
        SAL_LOG_WARN(getCapsLog, "Last publish was %d sec ago, waiting another %d sec", int32_t(elapsed / 1000),
                     int32_t((interval - elapsed) / 1000));
        // A timer that is already running is left alone: when it fires, publishServCaps reads
        // whatever tags hold then, so several changes end in one publication.
        if (!isTimerArmed(m_publishTimer) && m_timerManager) {
          SAL_LOG_DEBUG(getCapsLog, "%s(): Setting PUBLISH_SERVCAPS timer", "setMyCapabilities");
          armTimer(m_publishTimer, uint32_t(interval - elapsed));
        }
      } else if (!publishServCaps()) {
        SAL_LOG_WARN(getCapsLog, "Publish failed");
      }
    } else {
      SAL_LOG_INFO(getCapsLog, "%s(): Presence mgr is not yet ready; will wait for ready state", "setMyCapabilities");
      // Removed and added again, so that repeated calls before the manager is ready leave a single
      // registration. onPresenceStateChange then finds the pending flag and publishes.
      manager->removeHandler(this);
      manager->addHandler(this);
      SAL::MutexLock lock(m_publishLock);
      m_publishPending = true;
    }
  }
  SAL::SmartPtr<RcseCapabilitiesListener> listener = getHandler();
  // The comparison uses the bare masks; CAP_RCS is added only to what the listener sees. A tag
  // change that leaves the mask alone is not reported.
  if (listener && oldCaps != newCaps) listener->onMyCapsChanged(newCaps | CAP_RCS);
}

// ================================================================ publication

SIP::PresenceManagerPtr RcseCapabilitiesImpl::presenceManager() {
  SAL::SmartPtr<SIP::SIPClient> client = clientRef();
  // The presence manager is reached through SIPClientImpl; with another kind of client, or none,
  // the answer is empty and callers treat presence as absent.
  auto* impl = dynamic_cast<SIP::SIPClientImpl*>(client.get());
  return impl ? impl->getPresenceManager() : SIP::PresenceManagerPtr();
}

// Looks up the user's own "presence" publication. succeeded is true only when there is one and it
// is published at present; it is cleared first so that the early return answers false.
SAL::SmartPtr<SIP::Publication> RcseCapabilitiesImpl::presencePublication(const SIP::PresenceManagerPtr& manager,
                                                              bool& succeeded) {
  succeeded = false;
  SAL::SmartPtr<SIP::SIPClient> client = clientRef();
  SAL::SmartPtr<SIP::Publisher> publisher = manager ? manager->getPublisher() : nullptr;
  SAL::SmartPtr<SIP::SIPStackIdentity> identity = client ? client->getIdentity() : nullptr;
  if (!publisher || !identity) return SAL::SmartPtr<SIP::Publication>();
  SAL::SmartPtr<SIP::Publication> publication =
      publisher->getPublication(identity, SIP::Uri(identity->getUri()), aString("presence"), -1, false);
  succeeded = publication && publication->isPublished();
  return publication;
}

// Only these five tags decide whether a change is worth a publication. A change of the geo push
// tag alone, for example, gives false.
bool RcseCapabilitiesImpl::tagsDiffer(const SAL::Array<aString>& a, const SAL::Array<aString>& b) {
  for (const char* tag : {tags::kIm, tags::kFt, tags::kMmtel, tags::kDiscoveryPresence, tags::kVideo})
    if (hasTag(a, tag) != hasTag(b, tag)) return true;
  return false;
}

// Must be called without m_publishLock, since the service tuples are gathered during the call and
// that step takes the same lock. The time is noted only on success, so a failed attempt does not
// delay the next one.
bool RcseCapabilitiesImpl::publishNow(const SIP::PresenceManagerPtr& manager) {
  // The manager asks for the service tuples (addServCapsToPresenceDoc) while
  // it builds the document.
  if (!manager->publishLocalPresence()) {
    SAL_LOG_ERROR(getCapsLog, "%s(): publishLocalPresence() failed", "publishServCaps");
    return false;
  }
  SAL_LOG_INFO(getCapsLog, "%s(): Setting the last publish time", "publishServCaps");
  SAL::MutexLock lock(m_publishLock);
  m_lastPublishTime = nowMs();
  return true;
}

// Decides whether to publish now, with extra rules for the VoLTE scheme. true also covers
// deliberate silence, such as no client or a transition that needs no publication; false means
// publishing is disabled, has no manager or failed.
bool RcseCapabilitiesImpl::publishServCaps() {
  SAL::SmartPtr<SIP::SIPClient> client = clientRef();
  if (!client) {
    SAL_LOG_ERROR(getCapsLog, "No client");
    return true;
  }
  SIP::PresenceManagerPtr manager = presenceManager();
  SAL::SmartPtr<MobileTech> tracker = client->getTechnologyTracker();
  const int32_t tech = tracker ? tracker->getTechnology() : 0;
  SAL::SmartPtr<OptionsManagerImpl> options = optionsRef();
  SAL::Array<aString> own;
  if (options) options->getOwnTags(own);
  const uint32_t caps = options ? options->capsFromTags(own) : 0;
  bool succeeded = false;
  SAL::SmartPtr<SIP::Publication> publication = presencePublication(manager, succeeded);
  bool overridePending = false;
  {
    SAL::MutexLock lock(m_publishLock);
    SAL_LOG_INFO(getCapsLog,
                 "%s(): Last published on technology %d caps 0x%x, new technology %d, caps 0x%x, pub succeeded=%d",
                 "publishServCaps", m_lastPublishedTech, m_lastPublishedCaps, tech, caps, succeeded);
    if (m_publishDisabled) {
      SAL_LOG_ERROR(getCapsLog, "%s(): PUBLISH disabled until next reboot", "publishServCaps");
      return false;
    }
    // Copied here because the flag is cleared while the document is being built; later tests in
    // this method must see the value from the start.
    overridePending = m_overridePublish;
  }
  if (!manager) {
    // Nothing publishes without a presence manager.
    SAL_LOG_WARN(getCapsLog, "%s(): No presence manager", "publishServCaps");
    return false;
  }
  if (volteScheme() && !overridePending) {
    bool hold = false;
    {
      SAL::MutexLock lock(m_publishLock);
      // The log names 40 as LTE and 20 as 1X. Nothing is sent on the way down, but the technology
      // is still noted as 20, which is how the next branch recognises the way back up.
      if (m_lastPublishedTech == 40 && tech == 20) {
        SAL_LOG_WARN(getCapsLog, "%s(): VoLTE requirement - Never publish on LTE => 1X transition", "publishServCaps");
        m_lastPublishedTech = 20;
        if (publication && succeeded) {
          SAL_LOG_WARN(getCapsLog, "%s(): Setting dnr() on publication", "publishServCaps");
          publication->setDnr(true);
        }
        hold = true;
      } else if (m_lastPublishedTech == 20 && tech == 40 && caps == m_lastPublishedCaps && publication && succeeded) {
        SAL_LOG_WARN(getCapsLog, "%s(): VoLTE requirement - Not publishing on 1X => LTE transition as caps have not "
                     "changed", "publishServCaps");
        m_lastPublishedTech = 40;
        if (publication->isDnr()) {
          SAL_LOG_WARN(getCapsLog, "%s(): Clearing dnr() on publication", "publishServCaps");
          publication->setDnr(false);
        }
        hold = true;
      }
    }
    if (hold) return true;
  }
  // An override skips the transition rules above. The publication is looked up again after
  // sending, because the one found earlier may have been empty or not yet published.
  if (volteScheme() && overridePending) {
    SAL_LOG_WARN(getCapsLog, "%s(): Overriding publish", "publishServCaps");
    if (!publishNow(manager)) return false;
    bool published = false;
    SAL::SmartPtr<SIP::Publication> again = presencePublication(manager, published);
    if (again) {
      SAL_LOG_WARN(getCapsLog, "%s(): Setting dnr() on publication; un-PUBLISH will never be sent", "publishServCaps");
      again->setDnr(true);
    }
    return true;
  }
  SAL_LOG_INFO(getCapsLog, "%s(): Publishing Presence", "publishServCaps");
  // Undoes a mark left by an earlier hold or override before the ordinary publication goes out.
  if (publication && succeeded && publication->isDnr()) {
    SAL_LOG_WARN(getCapsLog, "%s(): Clearing dnr() on publication", "publishServCaps");
    publication->setDnr(false);
  }
  return publishNow(manager);
}

// Writes one service into the document. A service the user has is created open; one the user lacks
// is only closed if the document already holds it, so unused services don't appear as closed
// entries.
void RcseCapabilitiesImpl::addServiceTuple(SIP::UserPresence& document, const char* id, bool open,
                                           const char* version, const char* description) {
  // An open tuple says what the own capabilities hold now: one left from an
  // earlier document (the manager may keep its document) is made anew.
  if (open) document.removeServiceTuple(aString(id));
  SIP::ServiceTuple* tuple = open ? document.getOrCreateServiceTuple(aString(id)) : document.findServiceTuple(aString(id));
  if (!tuple) return;
  // 2 is open and 1 closed, the same values handlePresenceDocument tests when it reads a contact's
  // document.
  tuple->setStatus(open ? 2 : 1);
  if (version) tuple->setVersion(aString(version));
  if (description) tuple->setDescription(aString(description));
  // The contact element is left out only when the setting is 0 and the scheme is not a VoLTE20
  // one.
  if (ConfigurationStore::getInt("ServiceTuple.Contact", 1) != 0 ||
      ConfigurationStore::getString("ServiceScheme", "").startsWithNoCase("VoLTE20"))
    tuple->setContact(document.getEntity());
}

// Fills the document that the presence manager is building with the user's services, sets how long
// the publication lasts and uses up a waiting override.
void RcseCapabilitiesImpl::addServCapsToPresenceDoc(SIP::UserPresence& document, SIP::Publication* publication) {
  SAL::Array<aString> own;
  bool override = false;
  int32_t overrideExpires = 0;
  {
    // The override tags are copied in the same locked step as the flag, so a
    // publishVolteCapsAndForget on another thread can't mix two sets.
    SAL::MutexLock lock(m_publishLock);
    override = m_overridePublish;
    overrideExpires = m_overrideExpires;
    if (override) own = m_overrideTags;
  }
  SAL::SmartPtr<OptionsManagerImpl> options = optionsRef();
  if (override)
    SAL_LOG_INFO(getCapsLog, "%s(): Overriding caps due to publishVolteCapsAndForget()", "addServCapsToPresenceDoc");
  else if (options)
    options->getOwnTags(own);
  SAL::SmartPtr<SIP::SIPClient> client = clientRef();
  SAL::SmartPtr<MobileTech> tracker = client ? client->getTechnologyTracker() : nullptr;
  {
    SAL::MutexLock lock(m_publishLock);
    // What is about to be published is noted here, with its technology; publishServCaps compares
    // against both at the next change of network.
    m_lastPublishedCaps = options ? options->capsFromTags(own) : 0;
    if (tracker) m_lastPublishedTech = tracker->getTechnology();
    SAL_LOG_INFO(getCapsLog, "%s(): Tech %d caps 0x%x", "addServCapsToPresenceDoc", m_lastPublishedTech,
                 m_lastPublishedCaps);
  }
  const bool vs = hasTag(own, tags::kGsmaVs);
  addServiceTuple(document, "org.gsma.imageshare", hasTag(own, tags::kGsmaIs), nullptr, nullptr);
  // Either tag opens the service, but only kGsmaVs gives it version 2.0. On the receiving side
  // handlePresenceDocument counts video share from major version 2 up.
  addServiceTuple(document, "org.gsma.videoshare", vs || hasTag(own, tags::kCsVoice), vs ? "2.0" : nullptr, nullptr);
  addServiceTuple(document, "org.openmobilealliance:File-Transfer", hasTag(own, tags::kFt), "1.0", "File Transfer");
  addServiceTuple(document, "org.openmobilealliance:IM-session", hasTag(own, tags::kIm), "1.0",
                  "Session Mode Messaging");
  addServiceTuple(document, "org.3gpp.urn:urn-7:3gpp-application.ims.iari.rcs.geopush", hasTag(own, tags::kGeoPush),
                  nullptr, nullptr);
  addServiceTuple(document, "org.3gpp.urn:urn-7:3gpp-application.ims.iari.rcs.geopullft",
                  hasTag(own, tags::kGeoPullFt), nullptr, nullptr);
  addServiceTuple(document, "org.3gpp.urn:urn-7:3gpp-application.ims.iari.rcs.ftthumb", hasTag(own, tags::kFtThumb),
                  nullptr, nullptr);
  addServiceTuple(document, "org.3gpp.urn:urn-7:3gpp-application.ims.iari.rcse.dp",
                  hasTag(own, tags::kDiscoveryPresence), "1.0", "VoLTE Capabilities Discovery Service");
  const aString scheme = ConfigurationStore::getString("ServiceScheme", "");
  const bool volte20 = scheme.startsWithNoCase("VoLTE20");
  const bool mmtel = hasTag(own, tags::kMmtel);
  // The scheme alone can lead in here without the mmtel tag. The tuple made below is then taken
  // out again, yet the expiry is still set on the publication.
  if (mmtel || volte20 || scheme == "WendocDownloadable") {
    const aString id("org.3gpp.urn:urn-7:3gpp-service.ims.icsi.mmtel");
    document.removeServiceTuple(id);  // nothing of an earlier document's tuple stays
    SIP::ServiceTuple* tuple = document.getOrCreateServiceTuple(id);
    if (volte20 && tuple) {
      tuple->setVersion(aString("1.0"));
      tuple->setDescription(aString(hasTag(own, tags::kVideo) ? "VoLTE Voice and Video Service" : "VoLTE Service"));
    }
    // The expiry is in seconds. By default voice alone gives 86400, voice with video gives 1200,
    // and an override with its own value of 300 gives 300 in both cases.
    int32_t expiry = ConfigurationStore::getInt("Publish.Expires.Linger", 86400);
    if (ConfigurationStore::getString("VoLTE.Override", "HDVLVC") == "none" || !mmtel) {
      document.removeServiceTuple(id);
    } else if (tuple) {
      tuple->setStatus(2);
      tuple->setServiceCapability(aString("audio"), true);
      if (hasTag(own, tags::kVideo)) {
        tuple->setServiceCapability(aString("video"), true);
        tuple->addSupportedDuplex(0);
        expiry = ConfigurationStore::getInt("Publish.Expires", 1200);
      }
      if (override) {
        expiry = overrideExpires;
        SAL_LOG_INFO(getCapsLog, "%s(): Overriding expiers to %d", "addServCapsToPresenceDoc", expiry);
      }
    }
    if (publication) publication->setExpires(expiry);
  }
  SAL::MutexLock lock(m_publishLock);
  // Cleared once the document is filled, so an override serves one document and the next one
  // carries the real tags again.
  m_overridePublish = false;
}

// Turns the document into the one that says the user is offline: chat and file transfer are closed
// if present, and the VoLTE service is written as closed. The answer says whether the document
// holds any service at all.
bool RcseCapabilitiesImpl::addOfflineServCapsToPresenceDoc(SIP::UserPresence& document,
                                                           SIP::Publication* publication) {
  for (const char* id : {"org.openmobilealliance:File-Transfer", "org.openmobilealliance:IM-session"})
    if (SIP::ServiceTuple* tuple = document.findServiceTuple(aString(id))) tuple->setStatus(1);
  SAL::Array<aString> own;
  if (SAL::SmartPtr<OptionsManagerImpl> options = optionsRef()) options->getOwnTags(own);
  if (hasTag(own, tags::kMmtel) || ConfigurationStore::getString("ServiceScheme", "").startsWithNoCase("VoLTE20")) {
    SIP::ServiceTuple* tuple =
        document.getOrCreateServiceTuple(aString("org.3gpp.urn:urn-7:3gpp-service.ims.icsi.mmtel"));
    if (tuple) {
      tuple->setStatus(1);
      // A closed service that still lists audio and video tells watchers that the device can do
      // VoLTE but is not offering it now; handlePresenceDocument reads it that way.
      tuple->setServiceCapability(aString("audio"), true);
      tuple->setServiceCapability(aString("video"), true);
      if (ConfigurationStore::getInt("Publish.MMtelDuplex", 1) != 0) tuple->addSupportedDuplex(0);
    }
    if (publication) publication->setExpires(ConfigurationStore::getInt("Publish.Expires.Offline", 86400));
  }
  return document.getServiceTupleCount() > 0;
}

// Publishes a one-time set of VoLTE tags in place of the user's own. The set waits under
// m_publishLock until the document is built; the options manager's tags stay as they are.
void RcseCapabilitiesImpl::publishVolteCapsAndForget(bool dp, bool audio, bool video, int32_t expires) {
  if (!volteScheme()) {
    SAL_LOG_ERROR(getCapsLog, "%s(): Only valid for VoLTE service scheme", "publishVolteCapsAndForget");
    return;
  }
  {
    SAL::MutexLock lock(m_publishLock);
    m_overridePublish = true;
    // Zero or a negative duration falls back to the configured default of one day.
    m_overrideExpires = expires < 1 ? ConfigurationStore::getInt("Publish.Expires.Linger", 86400) : expires;
    SAL_LOG_INFO(getCapsLog, "%s(): dp=%d, audio=%d, video=%d, expires=%d", "publishVolteCapsAndForget", dp, audio,
                 video, m_overrideExpires);
    // Emptied first, or tags of an earlier override would be published too.
    m_overrideTags.setSize(0);
    if (dp) m_overrideTags.add(aString(tags::kDiscoveryPresence));
    if (audio) m_overrideTags.add(aString(tags::kMmtel));
    if (video) m_overrideTags.add(aString(tags::kVideo));
  }
  // Called with the lock left, as publishServCaps takes m_publishLock itself.
  publishServCaps();
}

// Two steps matter: going into unpublishing, and becoming ready while a publication waits. Any
// other change returns without touching the state.
void RcseCapabilitiesImpl::onPresenceStateChange(int oldState, int newState) {
  SAL_LOG_INFO(getCapsLog, "%s(): %d => %d", "onPresenceStateChange", oldState, newState);
  bool publish = false;
  {
    SAL::MutexLock lock(m_publishLock);
    if (newState == SIP::PRESENCE_UNPUBLISHING && oldState < SIP::PRESENCE_UNPUBLISHING) {
      SAL_LOG_INFO(getCapsLog, "%s(): Setting the last publish time", "onPresenceStateChange");
      // Unpublishing counts as a publication for the minimum interval, so setMyCapabilities also
      // waits after it.
      m_lastPublishTime = nowMs();
    } else if (newState == SIP::PRESENCE_READY && oldState < SIP::PRESENCE_READY && m_publishPending) {
      if (m_lastPublishTime != 0) SAL_LOG_INFO(getCapsLog, "%s(): NOT Clearing last publish time", "onPresenceStateChange");
      m_publishPending = false;
      publish = true;
    } else {
      return;
    }
    if (m_lastPublishedCaps != 0) SAL_LOG_INFO(getCapsLog, "%s(): Clearing last published caps", "onPresenceStateChange");
    if (m_lastPublishedTech != 0) SAL_LOG_INFO(getCapsLog, "%s(): Clearing last published tech", "onPresenceStateChange");
    // With the technology back at 0 neither network transition rule in publishServCaps can match,
    // so the next publication is not held back on the strength of a document that no longer
    // stands.
    m_lastPublishedCaps = 0;
    m_lastPublishedTech = 0;
  }
  if (publish) publishServCaps();
}

void RcseCapabilitiesImpl::onPublishFailed(SAL::SmartPtr<SIP::Publication>, SIP::MessagePtr& response) {
  if (!response) {
    SAL_LOG_ERROR(getCapsLog, "%s(): No response", "onPublishFailed");
    return;
  }
  const int status = response->getStatusCode();
  // find answers a negative value when the text is absent. Only a 403 with this phrase switches
  // publishing off; a 403 with another reason, like other failures, is merely logged.
  if (status == 403 && response->getReasonPhrase().find("Not Authorized for Presence") >= 0) {
    SAL_LOG_ERROR(getCapsLog, "%s(): Publish failed repeatedly with %d %s; never publishing again", "onPublishFailed",
                  status, response->getReasonPhrase().c_str());
    SAL::MutexLock lock(m_publishLock);
    // From here publishServCaps returns false at its first locked test; nothing in this class's
    // code sets the flag back.
    m_publishDisabled = true;
    return;
  }
  SAL_LOG_INFO(getCapsLog, "%s(): %d (no effect)", "onPublishFailed", status);
}

// ================================================================ API

void RcseCapabilitiesImpl::init(ContactListProvider* provider) {
  {
    // Opening and checking share one locked step, so no other thread meets the database between
    // its opening and the making of its tables.
    SAL::MutexLock lock(m_dbLock);
    openDb();
    checkDbVersion();
  }
  SAL::SmartPtr<ContactSweepImpl> sweep;
  sweep.attach(new ContactSweepImpl);
  SAL::MutexLock lock(m_lock);
  m_contactProvider = provider;
  // Called again (a new provider, or none before quit): the sweep that may be
  // running is kept, not dropped unstopped.
  if (!m_contactSweep) m_contactSweep = sweep;
}

SAL::SmartPtr<ContactSweepImpl> RcseCapabilitiesImpl::getContactSweep() {
  SAL::MutexLock lock(m_lock);
  return m_contactSweep;
}

// Runs after init. The IMSI and the polling period have to be in place before setupNextPoll, which
// looks up the last poll by the one and computes the next by the other.
void RcseCapabilitiesImpl::start() {
  SAL::SmartPtr<SIP::SIPClient> client = clientRef();
  if (!client) {
    SAL_LOG_ERROR(getCapsLog, "%s(): Client is null", "start");
    return;
  }
  {
    SAL::MutexLock lock(m_lock);
    // Makes the first reload use the short delay in reloadContactList.
    m_firstContactLoad = true;
    m_imsi = SAL::Device::getIMSI();
  }
  // Read again because the client's configuration may have changed since construction.
  readDiscoveryMechanism();
  bool enabled = false;
  {
    SAL::MutexLock lock(m_lock);
    enabled = m_optionsEnabled;
  }
  SAL::SmartPtr<OptionsManagerImpl> options = optionsRef();
  if (enabled && options) {
    // Two media descriptions are prepared for the options manager: H.264 video over RTP and an
    // MSRP message line that accepts any type.
    SIP::SDPMediaDescription video;
    video.setMediaType("video");
    video.setTransport("RTP/AVP");
    SIP::H264SDP h264;
    h264.profile = 66;
    h264.packetizationMode = 1;
    SIP::H264SDP::setLevel(h264, 101);
    aString fmtp;
    SIP::H264SDP::addToSdp(h264, fmtp);
    video.addFormat("H264/90000", -1, fmtp.c_str());
    if (ConfigurationStore::getInt("MediaDialog.DeviceOrientationExt", 0) != 0)
      video.addAttribute("extmap", "15 urn:3gpp:video-orientation");
    options->setMediaA(video);
    SIP::SDPMediaDescription message;
    message.setMediaType("message");
    message.setTransport("TCP/MSRP");
    message.addAnyFormat();
    message.addAttribute("accept-types", "*");
    message.addAttribute("file-selector");
    options->setMediaB(message);
  }
  SAL::SmartPtr<SIP::ClientConfigurationObject> configuration = client->getConfiguration();
  if (configuration) {
    configuration->addListener(this);  // later provisioning documents come to onOmaReconfigured
    SAL::SmartPtr<SIP::ClientConfigurationObject> old(configuration);
    {
      SAL::MutexLock lock(m_lock);
      // After the swap `old` holds the previous object. The listener is taken off it only when it
      // is a different one; on a restart with the same configuration the registration just made
      // has to stay.
      m_configuration.swap(old);
      m_imCapAlwaysOn = configuration->getBool("APPLICATION/IM/imCapAlwaysON", false);
    }
    if (old && old != configuration) old->removeListener(this);
    // Applies the present values at once; waiting for the next provisioning document would leave
    // the polling period and expiry unset for setupNextPoll.
    onOmaReconfigured(configuration.get());
  }
  setupNextPoll();
}

// Ends the sweep and the timers but keeps the queue and the pending questions, so a later start
// can go on with them.
void RcseCapabilitiesImpl::stop() {
  if (SAL::SmartPtr<ContactSweepImpl> sweep = getContactSweep()) sweep->stop();
  if (m_timerManager) {
    m_timerManager->removeAll(this);
    SAL::MutexLock lock(m_lock);
    // The records carry timers of their own, cancelled one by one through their tokens.
    for (auto& node : m_PendingSubscribes) m_timerManager->cancel(node.value->timer);
  }
}

// Order matters here: first no new work, then the database and pending records, then the wait for
// the worker, and only then the references it might be using.
void RcseCapabilitiesImpl::quit() {
  // Set before anything else, as armTimer, onTimer and the stages of a reload test it; a timer or
  // reload under way then starts nothing new.
  m_quitting.store(true);
  SAL_LOG_INFO(getCapsLog, "%s(): ", "quit");
  stop();
  SAL::SmartPtr<OptionsManagerImpl> options = optionsRef();
  if (options) options->setHandler(nullptr);
  {
    SAL::MutexLock lock(m_dbLock);
    // Later cache calls find m_db null and return without effect, so an answer that still arrives
    // does no harm.
    closeDb();
  }
  std::map<std::string, EarlySubscribeEvents> early;
  {
    SAL::MutexLock lock(m_lock);
    for (auto& node : m_PendingSubscribes) {
      if (m_timerManager) m_timerManager->cancel(node.value->timer);
      delete node.value;
    }
    m_PendingSubscribes.removeAll();
    early.swap(m_EarlySubscribeEvents);
  }
  early.clear();  // the subscriptions let go outside the lock
  // Let a running reload finish its stage and end before the objects go.
  stop(true);
  SAL::SmartPtr<SIP::SIPClient> client;
  SAL::SmartPtr<ContactListProvider> provider;
  SAL::SmartPtr<SIP::ClientConfigurationObject> configuration;
  {
    // The members are emptied in one step and the locals used below to unregister. From here
    // clientRef answers null, and canSend with it.
    SAL::MutexLock lock(m_lock);
    client.swap(m_client);
    provider.swap(m_contactProvider);
    configuration.swap(m_configuration);
    m_optionsManager.clear();
  }
  if (configuration) configuration->removeListener(this);
  if (SAL::SmartPtr<ContactSweepImpl> sweep = getContactSweep()) {
    sweep->setListener(nullptr);
    sweep->reset();
  }
  if (client) client->removeHandler(this);
  // Cast from the local reference, because presenceManager would go through the member that was
  // just emptied.
  auto* impl = dynamic_cast<SIP::SIPClientImpl*>(client.get());
  if (SIP::PresenceManagerPtr manager = impl ? impl->getPresenceManager() : SIP::PresenceManagerPtr())
    manager->removeHandler(this);
  setHandler(nullptr);
}

void RcseCapabilitiesImpl::suspendPolling() {
  // canSend answers false from now on. Queued questions stay where they are, and resumePolling
  // sets the queue going again.
  SAL::MutexLock lock(m_lock);
  m_suspended = true;
}

void RcseCapabilitiesImpl::resumePolling() {
  {
    SAL::MutexLock lock(m_lock);
    m_suspended = false;
  }
  runNextRequest();
}

uint32_t RcseCapabilitiesImpl::getMyCapabilities() {
  SAL::SmartPtr<OptionsManagerImpl> options = optionsRef();
  if (!options) return CAP_RCS;
  SAL::Array<aString> own;
  options->getOwnTags(own);
  // CAP_RCS is part of the answer in all cases, even without an options manager.
  uint32_t caps = options->capsFromTags(own) | CAP_RCS;
  if (volteScheme()) {
    // Under the VoLTE scheme a service that is active now also counts as one the device is capable
    // of.
    if (caps & CAP_VOLTE_VOICE) caps |= CAP_VOLTE_VOICE_CAPABLE;
    if (caps & CAP_VOLTE_VIDEO) caps |= CAP_VOLTE_VIDEO_CAPABLE;
  }
  return caps;
}

void RcseCapabilitiesImpl::refreshContactList() {
  if (providerRef()) reloadContactList();
}

// Answers 0 for a contact nothing is known of, 1 for an entry older than the expiry and 2 for a
// fresh one. caps is filled in each case, with 0 when unknown.
int32_t RcseCapabilitiesImpl::getCaps(const SIP::Uri& uri, uint32_t& caps) {
  // Answers are stored under the client's form of the contact; a caller may
  // hold another written form of the same number. A row kept under the form
  // given is still found.
  const SIP::Uri key = normalize(uri);
  int64_t timestamp = -1;
  bool found = false;
  {
    SAL::MutexLock lock(m_dbLock);
    caps = getCapsOrElse(key, timestamp);
    if (timestamp == -1 && caps == 0 && !key.isEqualAddress(uri)) caps = getCapsOrElse(uri, timestamp);
    // A row that was created but never answered has timestamp -1 and capabilities 0 and so counts
    // as unknown.
    found = timestamp != -1 || caps != 0;
  }
  if (!found) return 0;
  int64_t expiry = 0;
  {
    SAL::MutexLock lock(m_lock);
    expiry = m_capInfoExpiry;
  }
  // With an expiry of 86400000 ms an answer from an hour ago gives 2 and one from two days ago
  // gives 1.
  return nowMs() - timestamp > expiry ? 1 : 2;
}

bool RcseCapabilitiesImpl::isImCapAlwaysOn() {
  SAL::MutexLock lock(m_lock);
  return m_imCapAlwaysOn;
}

bool RcseCapabilitiesImpl::isFtCapAlwaysOn() {
  SAL::MutexLock lock(m_lock);
  return m_ftCapAlwaysOn;
}

bool RcseCapabilitiesImpl::isFtHttpCapAlwaysOn() {
  SAL::MutexLock lock(m_lock);
  return m_ftHttpCapAlwaysOn;
}

SIP::Uri RcseCapabilitiesImpl::formatSipUriFromPhoneNumber(const char* text) {
  SAL::SmartPtr<SIP::SIPClient> client = clientRef();
  if (client) return client->formatSipUriFromPhoneNumber(text);
  SAL_LOG_WARN(getCapsLog, "%s(): SIPClient is null", "formatSipUriFromPhoneNumber");
  return SIP::SipUri(text);
}

void RcseCapabilitiesImpl::setIndividualCaps(const SIP::Uri& uri, const SAL::Array<aString>* include,
                                             const SAL::Array<aString>* exclude) {
  if (SAL::SmartPtr<OptionsManagerImpl> options = optionsRef()) options->setIndividualCaps(uri, include, exclude);
}

// Answers the number of queued contacts and makes sure that a non-empty queue has a timer to move
// it; one already armed is kept.
int32_t RcseCapabilitiesImpl::kickPolling() {
  SAL::MutexLock lock(m_lock);
  const int32_t size = m_PollQueueX.size();
  if (size > 0 && !isTimerArmed(m_nextEventTimer)) armTimer(m_nextEventTimer, 100);
  return size;
}

void RcseCapabilitiesImpl::reportUnreachable(const SIP::Uri& uri) { onServiceDiscoveryFailed(uri, 2, nowMs()); }

// Takes over the provisioned values, corrects the offline mask to match and then sets up or tears
// down the contact sweep. start calls it directly; later documents come through the listener.
void RcseCapabilitiesImpl::onOmaReconfigured(SIP::ClientConfigurationObject* configuration) {
  if (!configuration) return;
  SAL_LOG_INFO(getCapsLog, "%s(): ", "onOmaReconfigured");
  // Provisioned in seconds and kept in milliseconds: the default 86400 becomes 86400000. The cast
  // comes first so that the product is computed in 64 bits.
  const int64_t period = int64_t(configuration->getInt("APPLICATION/CAPDISCOVERY/pollingPeriod", 86400)) * 1000;
  const int64_t expiry = int64_t(configuration->getInt("APPLICATION/CAPDISCOVERY/capInfoExpiry", 86400)) * 1000;
  const bool im = configuration->getBool("APPLICATION/IM/imCapAlwaysOn", false);
  const bool ft = configuration->getBool("APPLICATION/IM/ftCapAlwaysOn", false);
  const bool ftHttp = configuration->getBool("APPLICATION/IM/ftHttpCapAlwaysOn", false);
  SAL::MutexLock lock(m_lock);
  m_pollingPeriod = period;
  m_capInfoExpiry = expiry;
  // A warning only; the short value is used as given.
  if (expiry < 60000) SAL_LOG_WARN(getCapsLog, "%s(): configured capInfoExpiry duration is too short", "onOmaReconfigured");
  m_imCapAlwaysOn = im;
  m_ftCapAlwaysOn = ft;
  m_ftHttpCapAlwaysOn = ftHttp;
  SAL_LOG_INFO(getCapsLog, "%s(): imCapAlwaysOn=%d, ftCapAlwaysOn=%d, ftHttpCapAlwaysOn=%d", "onOmaReconfigured", im,
               ft, ftHttp);
  // The bits are cleared as well as set, so a setting that a later document withdraws does not
  // stay in the mask.
  if (im || ftHttp)
    m_OfflineCapsMask |= CAP_FT_STANDFW_HTTP;
  else
    m_OfflineCapsMask &= ~uint32_t(CAP_FT_STANDFW_HTTP);
  if (ft)
    m_OfflineCapsMask |= CAP_FILE_TRANSFER;
  else
    m_OfflineCapsMask &= ~uint32_t(CAP_FILE_TRANSFER);
  SAL_LOG_INFO(getCapsLog, "%s(): Offline caps: 0x%x", "onOmaReconfigured", m_OfflineCapsMask);
  SAL::SmartPtr<ContactSweepImpl> sweep = m_contactSweep;
  if (!m_client || !sweep) return;
  // The operator's contact validation server, as plain provisioning values.
  const aString server = configuration->getString("APPLICATION/CAPDISCOVERY/Ext/sweep/contactValidationServer", "");
  const aString user = configuration->getString("APPLICATION/CAPDISCOVERY/Ext/sweep/contactValidationUser", "");
  const aString password = configuration->getString("APPLICATION/CAPDISCOVERY/Ext/sweep/contactValidationPwd", "");
  bool configured = sweep->isConfigured();
  // A server that was withdrawn leads to the reset below, while a sweep that isn't configured yet
  // is tried with the values at hand.
  if (configured && server.isEmpty()) {
    configured = false;
  } else if (!configured) {
    SAL::SmartPtr<SIP::HTTPTransport> transport = m_client->getHTTPTransport();
    SAL::SmartPtr<SIP::UriFormatterImpl> formatter = m_client->getUriFormatter();
    configured = sweep->configure(transport.get(), m_timerManager.get(), m_contactProvider.get(), formatter.get(),
                                  server.c_str(), user.c_str(), password.c_str());
    if (configured) {
      sweep->setListener(this);
      // Bit 1 is what makes reloadContactListAsync hand a polling cycle to the sweep first.
      m_sweepFlags |= 1;
    }
  }
  if (!configured) {
    sweep->setListener(nullptr);
    m_sweepFlags = 0;
    sweep->reset();
    return;
  }
  m_sweepValidity = 86400;
  SAL_LOG_INFO(getCapsLog, "%s(): ContactSweep configuration: flags=0x%04x, validity_timer=%u", "onOmaReconfigured",
               m_sweepFlags, uint32_t(m_sweepValidity));
}

// Stores what the sweep found, takes the contacts it settled out of the polling queue and goes on
// with the rest.
void RcseCapabilitiesImpl::onSweepResults(const UriMap<uint32_t>& results) {
  const int64_t now = nowMs();
  for (const auto& node : results) {
    // The storing pass runs before m_lock is taken, since storeCaps uses the database lock and may
    // call the listener.
    uint32_t mask = node.value;
    if (!(mask & CAP_RCS) && (mask & CAP_CARRABEL_SIVVON)) mask = 0;
    // The kept bits are all but 0x400000. With 0x400001 stored and a result of 0x10 the new value
    // is 0x11: the old 0x1 stays, 0x400000 goes.
    storeCaps(node.key, mask, 0xffbfffff, now);
  }
  bool ended = false;
  {
    SAL::MutexLock lock(m_lock);
    int removed = 0;
    for (const auto& node : results) {
      // A contact with a result needs no query of its own, unless someone asked for it explicitly;
      // those stay queued. The flag starts at 1, so a failed lookup can't be taken for a
      // background poll.
      if (node.value != 0) {
        int32_t isExplicit = 1;
        if (m_PollQueueZ.lookup(node.key, isExplicit) && isExplicit == 0) {
          SAL::List<PollRequest>::Position pos = m_PollQueueX.getHeadPosition();
          while (pos) {
            SAL::List<PollRequest>::Position current = pos;
            if (m_PollQueueX.getNext(pos).key.isEqualAddress(node.key)) {
              m_PollQueueX.removeAt(current);
              break;
            }
          }
          m_PollQueueZ.removeKey(node.key);
          removed += 1;
        }
      }
      // Counts as a recent query, so canQueryAgain refuses to ask the same contact again right
      // after the sweep.
      RecentQuery entry;
      entry.timeMs = now;
      entry.uri = node.key;
      m_RecentQueries.addTail(entry);
    }
    if (removed > 0) SAL_LOG_INFO(getCapsLog, "%s(): %d contacts removed from the polling queue", "onSweepResults", removed);
    // The sweep may have emptied the queue by itself; the cycle is then closed here, and pollEnded
    // runs once the lock is left.
    if (m_PollQueueX.isEmpty() && m_pollInProgress) {
      m_pollInProgress = false;
      ended = true;
    }
  }
  if (ended) pollEnded();
  runNextRequest();
}

void RcseCapabilitiesImpl::onSweepFailed() {
  SAL_LOG_INFO(getCapsLog, "%s(): ", "onSweepFailed");
  // Nothing was taken from the queue, so its contacts are now queried in the ordinary way.
  runNextRequest();
}

void RcseCapabilitiesImpl::onClientStateChange(int32_t oldState, int32_t newState) {
  // Here the stack was reconnecting and is back. Answers to questions sent before may be lost, so
  // the pending ones are sent again; their places in m_PendingRequests are kept.
  if (oldState == 512 && newState == 256) {
    SAL::Array<SIP::Uri> pending;
    {
      SAL::MutexLock lock(m_lock);
      // Only the keys are copied under the lock, as sending must happen without it.
      m_PendingRequests.getKeys(pending);
    }
    SAL_LOG_INFO(getCapsLog, "%s(): Stack reconnected, sending %d options", "onClientStateChange", pending.size());
    for (const SIP::Uri& uri : pending)
      if (!sendQuery(uri, 0)) unsentQuery(uri);
    // Questions asked while reconnecting waited in the queue: they may leave now.
    runNextRequest();
  } else if (oldState < 256 && newState == 256) {
    SAL::SmartPtr<SIP::SIPClient> client = clientRef();
    SAL::SmartPtr<SIP::ClientConfigurationObject> configuration = client ? client->getConfiguration() : nullptr;
    int32_t validity = configuration ? configuration->getInt("APPLICATION/CAPDISCOVERY/Ext/joyn/msgCapValidity", -1)
                                     : -1;
    const bool imAlwaysOn = configuration && configuration->getBool("APPLICATION/IM/imCapAlwaysOn", false);
    SAL::MutexLock lock(m_lock);
    // -1 means not provisioned. A value of 3 is raised to 5; with no value the result is 0 when
    // chat counts as always available, otherwise 5. In canQueryAgain 0 leaves the normal window in
    // force.
    if (validity != -1) {
      if (validity < 5) {
        SAL_LOG_INFO(getCapsLog, "%s(): 5 is the min value for msgCapValidity", "onClientStateChange");
        validity = 5;
      }
      m_msgCapValidity = validity;
      SAL_LOG_INFO(getCapsLog, "%s(): MESSAGING CAPABILITIES VALIDITY set to %d", "onClientStateChange", validity);
    } else {
      m_msgCapValidity = imAlwaysOn ? 0 : 5;
    }
  }
}

// ================================================================ queries

bool RcseCapabilitiesImpl::isQueryableUri(const SIP::Uri& uri) {
  // Rejects numbers that can't belong to a contact: service codes starting with * or #, anything
  // of three characters or fewer, and toll-free numbers.
  const std::string user(uri.getUserOrNumber().c_str());
  if (!user.empty() && (user[0] == '*' || user[0] == '#')) return false;
  if (user.size() <= 3) return false;
  // Skips a leading +1 or 1 so that the area code is compared: "+1800...", "1800..." and "800..."
  // all give "800" and are refused. Another country's number keeps its plus sign, "+44" for
  // example, and can't match.
  size_t at = 0;
  if (user.compare(0, 2, "+1") == 0)
    at = 2;
  else if (user[0] == '1')
    at = 1;
  const std::string next = user.substr(at, 3);
  for (const char* tollFree : {"800", "888", "877", "866", "880", "881", "882"})
    if (next == tollFree) return false;
  return true;
}

// Queries may leave only in client state 256 and while polling is not suspended.
bool RcseCapabilitiesImpl::canSend() {
  SAL::SmartPtr<SIP::SIPClient> client = clientRef();
  if (!client || client->getState() != 256) return false;
  SAL::MutexLock lock(m_lock);
  return !m_suspended;
}

// Says whether enough seconds have passed since the last query of this contact and, if so, notes
// the new one. A true answer is therefore a booking: a caller that gets it has to go on with the
// query.
bool RcseCapabilitiesImpl::canQueryAgain(const SIP::Uri& uri, int32_t window, uint32_t flags) {
  SAL::MutexLock lock(m_lock);
  // How long entries are remembered, at least 30 s. It covers the longest window in use, so that a
  // call with a short window doesn't throw away what a longer one still needs.
  const int64_t keep = std::max<int64_t>(std::max<int64_t>(m_msgCapValidity, window), 30);
  // Flag 8 swaps the caller's window for the messaging validity. With a window of 1 a repeat after
  // 2 s is allowed; with flag 8 and a validity of 5 it is refused.
  if ((flags & 8) && m_msgCapValidity != 0) window = m_msgCapValidity;
  // A zero window answers yes without noting anything.
  if (window == 0) return true;
  const int64_t now = nowMs();
  SAL::List<RecentQuery>::Position pos = m_RecentQueries.getHeadPosition();
  while (pos) {
    // The position is saved before getNext moves on, so the entry can be removed without losing
    // the walk.
    SAL::List<RecentQuery>::Position current = pos;
    const RecentQuery& entry = m_RecentQueries.getNext(pos);
    if (entry.timeMs < now - keep * 1000) {
      m_RecentQueries.removeAt(current);
      continue;
    }
    if (entry.uri.getAddress(true).compareNoCase(uri.getAddress(true)) == 0) {
      if (entry.timeMs >= now - int64_t(window) * 1000) {
        SAL_LOG_INFO(getCapsLog, "%s(): Too soon - will not query again (uri %s, flags %x)", "canQueryAgain",
                     uri.getAddress(true).c_str(), flags);
        return false;
      }
      // The contact's older entry makes way for the new one added below, which keeps one entry per
      // contact that is asked again.
      m_RecentQueries.removeAt(current);
    }
  }
  RecentQuery entry;
  entry.timeMs = now;
  entry.uri = uri;
  m_RecentQueries.addTail(entry);
  return true;
}

// Asks for one contact. The low three bits of flags force a method, and 8 selects the messaging
// window. Depending on the state, the query is sent at once or put at the head of the polling
// queue.
void RcseCapabilitiesImpl::queryUri(const SIP::Uri& uri, uint32_t flags) {
  bool enabled = false;
  int32_t mechanism = 0;
  {
    SAL::MutexLock lock(m_lock);
    enabled = m_optionsEnabled;
    mechanism = m_discoveryMechanism;
  }
  // canQueryAgain stands last on purpose: it notes the query time, and a contact refused by an
  // earlier test must not count as asked.
  if (isAnonymous(uri) || !enabled || !isQueryableUri(uri) || !canQueryAgain(uri, 1, flags)) return;
  const int32_t method = int32_t(flags & 7);
  const bool send = canSend();
  // A forced query bypasses the pending map and the queue. If it can't leave now it is dropped
  // with a warning rather than kept.
  if (method != 0) {
    if (send)
      sendQuery(uri, method);
    else
      SAL_LOG_WARN(getCapsLog, "%s(): Discovery method forced to [%d] but not registered - request will not be sent",
                   "queryUri", method);
    return;
  }
  // Under mechanism 3 contacts are gathered for one list subscription, so they go through the
  // queue even when sending is possible.
  if (send && mechanism != 3) {
    const SIP::Uri key = normalize(uri);
    {
      SAL::MutexLock lock(m_lock);
      // Entered before sending, so that an answer that comes at once finds its question; 1 marks
      // it as explicitly asked.
      m_PendingRequests[key] = 1;
    }
    if (!sendQuery(uri, 0)) unsentQuery(uri);
    return;
  }
  addPollRequest(uri, 1, true);
  SAL_LOG_DEBUG(getCapsLog, "%s(): URI %s added to PollQueue (%d)", "queryUri", uri.getAddress(true).c_str(),
                pollQueueSize());
  // An armed timer will take the contact along; otherwise the queue is moved now.
  if (!isTimerArmed(m_nextEventTimer)) runNextRequest();
}

// The batch form. Unlike queryUri it drops the whole batch when nothing can be sent at the moment.
void RcseCapabilitiesImpl::queryUris(const SAL::Array<SIP::Uri>& uris) {
  bool enabled = false;
  int32_t mechanism = 0;
  {
    SAL::MutexLock lock(m_lock);
    enabled = m_optionsEnabled;
    mechanism = m_discoveryMechanism;
  }
  if (!enabled || !canSend()) return;
  bool queued = false;
  for (const SIP::Uri& uri : uris) {
    if (isAnonymous(uri)) continue;
    if (!isQueryableUri(uri)) {
      SAL_LOG_DEBUG(getCapsLog, "%s(): Uri '%s' is not allowed", "queryUris", uri.getAddress(true).c_str());
      continue;
    }
    if (!canQueryAgain(uri, 1, 0)) continue;
    if (mechanism == 3) {
      addPollRequest(uri, 1, true);
      queued = true;
    } else {
      sendQuery(uri, 0);
    }
  }
  // One run after the loop, so that a list subscription takes in the batch as a whole instead of a
  // contact at a time.
  if (queued && !isTimerArmed(m_nextEventTimer)) runNextRequest();
}

// Skips the number and too-soon tests that queryUri makes. Mechanisms 3 and 4 are left out. When
// sending isn't possible the contact waits at the head of the queue and the timer tries later.
void RcseCapabilitiesImpl::queryUriNow(const SIP::Uri& uri) {
  {
    SAL::MutexLock lock(m_lock);
    if (!m_optionsEnabled || m_discoveryMechanism == 3 || m_discoveryMechanism == 4) return;
  }
  if (isAnonymous(uri)) return;
  if (canSend()) {
    sendQuery(uri, 0);
    return;
  }
  addPollRequest(uri, 1, true);
  if (!isTimerArmed(m_nextEventTimer))
    armTimer(m_nextEventTimer, uint32_t(ConfigurationStore::getInt("RCSe.MinTimeBetweenQueries", 2000)));
}

// Method 0 means the default chosen by readDiscoveryMechanism. false says that nothing left, so no
// answer will come and the caller has to end the question itself. Call it without m_lock, which it
// takes on the way.
bool RcseCapabilitiesImpl::sendQuery(const SIP::Uri& uri, int32_t method) {
  if (method == 0) {
    SAL::MutexLock lock(m_lock);
    method = m_queryMethod;
  }
  if (method == 1) {
    SAL::SmartPtr<OptionsManagerImpl> options = optionsRef();
    return options && options->sendOptions(uri);
  }
  // Any method other than OPTIONS and SUBSCRIBE counts as done without sending, so callers don't
  // report a failure.
  if (method != 2) return true;
  SAL::SmartPtr<SIP::SIPClient> client = clientRef();
  SAL::SmartPtr<SIP::SubscriptionManager> subscriptions = client ? client->getSubscriptionManager() : nullptr;
  if (!subscriptions) return false;
  SIP::SubscriptionManager::HeaderValues extra;
  if (volteScheme()) extra["Accept-Encoding"] = "gzip";
  SIP::SubscriptionPtr subscription = subscriptions->Subscribe(getIdentity(), uri, "application/pidf+xml", "presence",
                                                               false, -2, this, true, &extra);
  // No subscription (no identity to subscribe from...): no SUBSCRIBE left,
  // so no answer, NOTIFY or failure will come for this question.
  if (!subscription) return false;
  subscriptions->dnr(subscription);
  return true;
}

// For contacts whose pending entries are already gone: the listener hears that no answer came, and
// the cache is left alone. Run without m_lock, as the listener may call back.
void RcseCapabilitiesImpl::tellUnsent(const SAL::Array<SIP::Uri>& uris, const char* where) {
  for (const SIP::Uri& uri : uris) {
    SAL_LOG_WARN(getCapsLog, "%s(): Query of %s could not be sent", where, uri.getAddress(true).c_str());
    if (SAL::SmartPtr<RcseCapabilitiesListener> listener = getHandler()) listener->onCapsReceived(uri, false);
  }
}

void RcseCapabilitiesImpl::unsentQuery(const SIP::Uri& uri) {
  SAL_LOG_WARN(getCapsLog, "%s(): Query of %s could not be sent", "unsentQuery", uri.getAddress(true).c_str());
  // Result 1 leaves the stored capabilities untouched but still tells the listener and frees the
  // pending place.
  onServiceDiscoveryFailed(uri, 1, nowMs());
}

// The queue is a list for the order and a map for quick lookup, and both must change together. The
// caller holds m_lock and passes the normalised key.
void RcseCapabilitiesImpl::addPollRequestLocked(const SIP::Uri& uri, const SIP::Uri& key, int32_t isExplicit,
                                                bool atHead) {
  if (m_PollQueueZ.contains(key)) {
    // A contact already queued stays where it is for a tail request. A head request moves it to
    // the front by removing it here and adding it anew below.
    if (!atHead || m_PollQueueX.getHead().key.isEqualAddress(key)) return;
    SAL::List<PollRequest>::Position pos = m_PollQueueX.getHeadPosition();
    while (pos) {
      SAL::List<PollRequest>::Position current = pos;
      if (m_PollQueueX.getNext(pos).key.isEqualAddress(key)) {
        m_PollQueueX.removeAt(current);
        break;
      }
    }
    m_PollQueueZ.removeKey(key);
  }
  PollRequest request;
  request.uri = uri;
  request.key = key;
  request.isExplicit = isExplicit;
  if (atHead)
    m_PollQueueX.addHead(request);
  else
    m_PollQueueX.addTail(request);
  m_PollQueueZ[key] = isExplicit;
  SAL_ASSERT(uint32_t(m_PollQueueX.size()) == m_PollQueueZ.size());
}

void RcseCapabilitiesImpl::addPollRequest(const SIP::Uri& uri, int32_t isExplicit, bool atHead) {
  const SIP::Uri key = normalize(uri);
  SAL::MutexLock lock(m_lock);
  addPollRequestLocked(uri, key, isExplicit, atHead);
}

// Takes out a background poll only; a contact somebody asked for explicitly stays, and the answer
// is false.
bool RcseCapabilitiesImpl::removePollRequest(const SIP::Uri& uri) {
  const SIP::Uri key = normalize(uri);
  SAL::MutexLock lock(m_lock);
  int32_t isExplicit = 0;
  if (!m_PollQueueZ.lookup(key, isExplicit) || isExplicit != 0) return false;
  SAL::List<PollRequest>::Position pos = m_PollQueueX.getHeadPosition();
  while (pos) {
    SAL::List<PollRequest>::Position current = pos;
    if (m_PollQueueX.getNext(pos).key.isEqualAddress(key)) {
      m_PollQueueX.removeAt(current);
      break;
    }
  }
  m_PollQueueZ.removeKey(key);
  return true;
}

bool RcseCapabilitiesImpl::isInPollQueue(const SIP::Uri& uri) {
  const SIP::Uri key = normalize(uri);
  SAL::MutexLock lock(m_lock);
  return m_PollQueueZ.contains(key);
}

int32_t RcseCapabilitiesImpl::pollQueueSize() {
  SAL::MutexLock lock(m_lock);
  return m_PollQueueX.size();
}

int32_t RcseCapabilitiesImpl::pendingCount() {
  SAL::MutexLock lock(m_lock);
  return int32_t(m_PendingRequests.size());
}

int32_t RcseCapabilitiesImpl::earlySubscribeReplyCount() {
  SAL::MutexLock lock(m_lock);
  return int32_t(m_EarlySubscribeReplies.size());
}

void RcseCapabilitiesImpl::clearPollQueue() {
  SAL::MutexLock lock(m_lock);
  m_PollQueueX.removeAll();
  m_PollQueueZ.removeAll();
}

// Moves the queue on: checks that sending is allowed and the stack isn't too busy, sends what the
// limits permit and reports the progress. It is called after answers, on the timer and when
// sending becomes possible again.
void RcseCapabilitiesImpl::runNextRequest() {
  if (!canSend()) return;
  const int32_t maxMessages = ConfigurationStore::getInt("Options.Polling.MaxMessages", 0);
  // 0 switches the brake off. With a limit of 100 and 100 messages counted the queue rests, and
  // the timer tries again after 2500 ms.
  if (maxMessages != 0) {
    SAL::SmartPtr<SIP::SIPClient> client = clientRef();
    SAL::SmartPtr<SIP::SIPStack> stack = client ? client->getStack() : nullptr;
    SAL::SmartPtr<SIP::TransactionManager> transactions = stack ? stack->getTransactionManager() : nullptr;
    const int32_t count = transactions ? transactions->getMessageCount() : 0;
    if (count >= maxMessages) {
      SAL_LOG_WARN(getCapsLog, "%s(): Slowing down discovery, %d msg, %d max per window", "runNextRequest", count,
                   maxMessages);
      if (!isTimerArmed(m_nextEventTimer)) armTimer(m_nextEventTimer, 2500);
      return;
    }
  }
  int32_t mechanism = 0;
  {
    SAL::MutexLock lock(m_lock);
    mechanism = m_discoveryMechanism;
  }
  // Queries that could not leave: told once the queue has been walked, so
  // that a run of them does not nest a walk of the queue per query.
  SAL::Array<SIP::Uri> unsent;
  if (mechanism == 3) {
    subscribeList();
  } else {
    SAL::MutexLock lock(m_lock);
    while (!m_PollQueueX.isEmpty()) {
      // True from five pending on: with four one more is sent, with five the loop ends and the
      // next reply calls in here again.
      if (int32_t(m_PendingRequests.size()) > kMaxPending - 1) {
        SAL_LOG_DEBUG(getCapsLog, "%s(): Too many pending requests (%d > %d)", "runNextRequest",
                      int32_t(m_PendingRequests.size()), kMaxPending);
        break;
      }
      const PollRequest head = m_PollQueueX.removeHead();
      m_PollQueueZ.removeKey(head.key);
      // The answer on its way serves this request too, so the contact is not asked twice.
      if (m_PendingRequests.contains(head.key)) {
        SAL_LOG_DEBUG(getCapsLog, "%s(): Remove %s from PollQueue (%d) (already in pending requests)",
                      "runNextRequest", head.uri.getAddress(true).c_str(), m_PollQueueX.size());
        continue;
      }
      m_PendingRequests[head.key] = head.isExplicit;
      SAL_LOG_DEBUG(getCapsLog, "%s(): Remove %s from PollQueue (%d), add to PendingRequests (%d)", "runNextRequest",
                    head.uri.getAddress(true).c_str(), m_PollQueueX.size(), int32_t(m_PendingRequests.size()));
      // The lock is let go for the send, because an answer may come back at once and needs it. The
      // queue can change meanwhile, which is why the loop looks at it afresh each time.
      m_lock.unlock();
      const bool sent = sendQuery(head.uri, 0);
      m_lock.lock();
      if (!sent) {
        // No answer will free its place: it is freed now.
        m_PendingRequests.removeKey(head.key);
        unsent.add(head.key);
      }
    }
  }
  tellUnsent(unsent, "runNextRequest");
  int32_t remaining = 0;
  bool inProgress = false;
  bool ended = false;
  {
    SAL::MutexLock lock(m_lock);
    // Progress counts what is queued plus what still waits for an answer.
    remaining = m_PollQueueX.size() + int32_t(m_PendingRequests.size());
    inProgress = m_pollInProgress;
    // The last questions of a polling cycle ended here rather than by an answer.
    if (unsent.size() > 0 && remaining == 0 && m_pollInProgress) {
      m_pollInProgress = false;
      ended = true;
    }
  }
  if (inProgress) {
    SAL_LOG_INFO(getCapsLog, "%s(): Triggering onPollProgress(%d)", "runNextRequest", remaining);
    if (SAL::SmartPtr<ContactListProvider> provider = providerRef()) provider->onPollProgress(remaining);
  }
  if (ended) pollEnded();
}

// Closes a polling cycle. The time is stored first, so that a provider reacting to the calls
// already finds it. Callers clear m_pollInProgress under the lock, which keeps a cycle from being
// closed twice.
void RcseCapabilitiesImpl::pollEnded() {
  setLastPollTime(nowMs());
  if (SAL::SmartPtr<ContactListProvider> provider = providerRef()) {
    provider->onPollProgress(0);
    provider->onPollEnded();
  }
}

// Ends the question for a contact, given in normalised form, and answers how it was asked: 0 for a
// background poll, 1 for an explicit one. A contact that wasn't pending also gives 1, so an
// unexpected answer isn't treated as part of a poll.
int32_t RcseCapabilitiesImpl::onServiceReply(const SIP::Uri& uri) {
  SAL_LOG_INFO(getCapsLog, "%s(%s)", "onServiceReply", uri.getAddress(true).c_str());
  int32_t result = 1;
  bool queueEmpty = false;
  bool ended = false;
  {
    SAL::MutexLock lock(m_lock);
    int32_t isExplicit = 1;
    if (m_PendingRequests.lookup(uri, isExplicit)) {
      result = isExplicit;
      m_PendingRequests.removeKey(uri);
      SAL_LOG_DEBUG(getCapsLog, "%s(): Remove %s from PendingRequests (%d)", "onServiceReply",
                    uri.getAddress(true).c_str(), int32_t(m_PendingRequests.size()));
    }
    queueEmpty = m_PollQueueX.isEmpty();
    // The cycle is over only when nothing is queued and no question is open.
    if (queueEmpty && m_PendingRequests.size() == 0 && m_pollInProgress) {
      m_pollInProgress = false;
      ended = true;
    }
  }
  if (!queueEmpty) runNextRequest();
  if (ended) pollEnded();
  return result;
}

// Turns queued contacts into one SUBSCRIBE, a plain one for a single contact and a resource list
// for several. A record under the Call-ID remembers who was asked until the NOTIFYs have come or
// the time is up.
void RcseCapabilitiesImpl::subscribeList() {
  static std::atomic<int> s_listCounter{0};
  SAL::SmartPtr<SIP::SIPClient> client = clientRef();
  SAL::SmartPtr<SIP::SubscriptionManager> subscriptions = client ? client->getSubscriptionManager() : nullptr;
  if (!subscriptions) return;
  // Contacts taken for a subscription that could not be made: told once the
  // lock is let go.
  SAL::Array<SIP::Uri> unsent;
  bool ended = false;
  // What came for subscriptions before their records were stored.
  std::vector<EarlySubscribeEvents> early;
  {
    SAL::MutexLock lock(m_lock);
    // At the limit the contacts stay queued; finishSubscribe arms the timer again when a
    // subscription ends.
    if (int32_t(m_PendingSubscribes.size()) >= kMaxPending || m_PollQueueX.isEmpty()) return;
    // Normalised forms for the pending map, while the record keeps the URIs as they were asked.
    SAL::Array<SIP::Uri> keys;
    PendingSubscribe* record = new PendingSubscribe;
    SIP::SubscriptionPtr subscription;
    if (m_PollQueueX.size() == 1) {
      const PollRequest head = m_PollQueueX.removeHead();
      m_PollQueueZ.removeKey(head.key);
      m_PendingRequests[head.key] = head.isExplicit;
      keys.add(head.key);
      record->uris.add(head.uri);
      SIP::SubscriptionManager::HeaderValues extra;
      if (volteScheme()) extra["Accept-Encoding"] = "gzip";
      // Counted up before the lock is let go. While it is above zero, an event for an unknown
      // Call-ID may belong to this subscription, and deferForRecordLocked keeps it.
      ++m_subscribesSending;
      m_lock.unlock();
      subscription = subscriptions->Subscribe(getIdentity(), head.uri, "application/pidf+xml", "presence", false, -2,
                                              this, true, &extra);
      m_lock.lock();
      --m_subscribesSending;
    } else {
      TiXmlDocument document;
      document.LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
      TiXmlElement* root = new TiXmlElement("resource-lists");
      root->SetAttribute("xmlns", "urn:ietf:params:xml:ns:resource-lists");
      root->SetAttribute("xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
      document.LinkEndChild(root);
      TiXmlElement* list = new TiXmlElement("list");
      const aString name =
          volteScheme() ? aString("dummy-rfc5367") : aString::formatted("dummy_%d", s_listCounter.fetch_add(1));
      list->SetAttribute("name", name.c_str());
      root->LinkEndChild(list);
      const int32_t maxEntries = ConfigurationStore::getInt("RFC5367.MaxEntries", 255);
      // Takes at most the configured number. With 300 queued and the default of 255, 45 stay
      // behind for the next subscription.
      while (!m_PollQueueX.isEmpty() && record->uris.size() < maxEntries) {
        const PollRequest head = m_PollQueueX.removeHead();
        m_PollQueueZ.removeKey(head.key);
        m_PendingRequests[head.key] = head.isExplicit;
        keys.add(head.key);
        record->uris.add(head.uri);
        TiXmlElement* entry = new TiXmlElement("entry");
        entry->SetAttribute("uri", head.uri.getAddress(true).c_str());
        list->LinkEndChild(entry);
      }
      if (record->uris.size() > 0) {
        ++m_subscribesSending;
        m_lock.unlock();
        subscription = subscriptions->SubscribeWithList(getIdentity(), document, this);
        m_lock.lock();
        --m_subscribesSending;
      }
    }
    if (!subscription) {
      // No SUBSCRIBE left: no answer, NOTIFY or time-out will free these
      // contacts, so their questions end now.
      delete record;
      for (const SIP::Uri& key : keys) {
        m_PendingRequests.removeKey(key);
        unsent.add(key);
      }
      if (unsent.size() > 0 && m_PollQueueX.isEmpty() && m_PendingRequests.size() == 0 && m_pollInProgress) {
        m_pollInProgress = false;
        ended = true;
      }
    } else {
      if (record->uris.size() > 1) subscriptions->dnr(subscription);
      record->id = subscription->getCallId();
      PendingSubscribe* old = nullptr;
      // A record already stored under the same Call-ID is freed, as the map would otherwise lose
      // the pointer it owns.
      if (m_PendingSubscribes.lookup(record->id, old)) delete old;
      m_PendingSubscribes[record->id] = record;
      // The 200 was taken while the lock was let go for the send: the timer it
      // would have armed is armed now.
      if (m_EarlySubscribeReplies.erase(std::string(record->id.c_str(), size_t(record->id.getLength()))) != 0) {
        SAL_LOG_DEBUG(getCapsLog, "%s(): Sub id %s answered before it was recorded", "subscribeList",
                      record->id.c_str());
        armTimer(record->timer, 10000, record);
      }
      // Its NOTIFYs or failure came while it was leaving: handled below,
      // now that they find the record.
      const auto found = m_EarlySubscribeEvents.find(std::string(record->id.c_str(), size_t(record->id.getLength())));
      if (found != m_EarlySubscribeEvents.end()) {
        early.push_back(std::move(found->second));
        m_EarlySubscribeEvents.erase(found);
      }
    }
    // With no SUBSCRIBE leaving, a 200 still kept belongs to no record that
    // is yet to be stored (its question had already ended), and what was
    // kept for a subscription without a record is handled as it is.
    if (m_subscribesSending == 0) {
      m_EarlySubscribeReplies.clear();
      for (auto& entry : m_EarlySubscribeEvents) early.push_back(std::move(entry.second));
      m_EarlySubscribeEvents.clear();
    }
  }
  // The handlers take m_lock themselves, so kept events are worked off only after it is released.
  replayEarly(early);
  tellUnsent(unsent, "subscribeList");
  if (ended) pollEnded();
}

// The SUBSCRIBE was accepted. Under mechanisms 3 and 4 the record's timer now gives the NOTIFYs
// ten seconds.
void RcseCapabilitiesImpl::onSubscribeSuccessful(SIP::Subscription* subscription, SIP::MessagePtr&, SIP::MessagePtr&) {
  if (!subscription) return;
  const aString id = subscription->getCallId();
  SAL_LOG_INFO(getCapsLog, "%s(): For sub id %s", "onSubscribeSuccessful", id.c_str());
  {
    SAL::MutexLock lock(m_lock);
    if (m_discoveryMechanism == 3 || m_discoveryMechanism == 4) {
      PendingSubscribe* record = nullptr;
      if (m_PendingSubscribes.lookup(id, record)) {
        SAL_LOG_DEBUG(getCapsLog, "%s(): Sub id %s found in PendingSubscribes", "onSubscribeSuccessful", id.c_str());
        // When it fires, finishSubscribe ends the contacts that are still unanswered.
        armTimer(record->timer, 10000, record);
      } else {
        SAL_LOG_DEBUG(getCapsLog, "%s(): Sub id %s not in PendingSubscribes", "onSubscribeSuccessful", id.c_str());
        // Kept only while a SUBSCRIBE is leaving: its record may be the one
        // not stored yet. Otherwise the question has ended already (its
        // NOTIFY came first) and nothing would ever take the id out.
        if (m_subscribesSending > 0) m_EarlySubscribeReplies.insert(std::string(id.c_str(), size_t(id.getLength())));
      }
    }
  }
  // The place of the subscription's target is freed on acceptance, so the queue need not wait for
  // the NOTIFY.
  onServiceReply(normalize(subscription->getResourceUri()));
}

void RcseCapabilitiesImpl::onSubscribeFailed(SIP::Subscription* subscription, SIP::MessagePtr&, SIP::MessagePtr&) {
  if (!subscription) return;
  SAL_LOG_WARN(getCapsLog, "%s(): For Sub id %s", "onSubscribeFailed", subscription->getCallId().c_str());
  subscriptionFailed(subscription);
}

void RcseCapabilitiesImpl::subscriptionFailed(SIP::Subscription* subscription) {
  const aString id = subscription->getCallId();
  // A one-shot subscription has no pending record: the question of its
  // contact is ended here as a list subscription's unanswered contacts are,
  // or it would hold its place among the pending questions for ever. (A
  // failure told twice ends it once.)
  const SIP::Uri target = normalize(subscription->getResourceUri());
  bool unanswered = false;
  {
    SAL::MutexLock lock(m_lock);
    EarlySubscribeEvents* events = nullptr;
    // While a SUBSCRIBE is still leaving, the failure may belong to the record not stored yet; it
    // is only marked, and replayEarly brings it back here.
    if (deferForRecordLocked(id, subscription, events)) {
      events->failed = true;
      return;
    }
    unanswered = !m_PendingSubscribes.contains(id) && m_discoveryMechanism != 1 && m_PendingRequests.contains(target);
  }
  if (unanswered) onServiceDiscoveryFailed(target, 2, nowMs());
  finishSubscribe(id);
}

// Keeps an event for later when its record may still be on the way, and then answers true with the
// place to note it. m_lock must be held by the caller for as long as it uses events.
bool RcseCapabilitiesImpl::deferForRecordLocked(const aString& id, SIP::Subscription* subscription,
                                                EarlySubscribeEvents*& events) {
  if (m_subscribesSending == 0 || m_PendingSubscribes.contains(id)) return false;
  events = &m_EarlySubscribeEvents[std::string(id.c_str(), size_t(id.getLength()))];
  events->id = id;
  // The reference keeps the subscription alive until the replay, which needs its Call-ID and
  // target.
  if (subscription && !events->subscription) events->subscription = SIP::SubscriptionPtr(subscription);
  SAL_LOG_DEBUG(getCapsLog, "%s(): Sub id %s not recorded yet; kept until it is", "deferForRecord", id.c_str());
  return true;
}

// Documents come first, so that the contacts they answer leave the record before a failure or end
// declares the remaining ones unanswered. A failure takes the place of a plain end.
void RcseCapabilitiesImpl::replayEarly(std::vector<EarlySubscribeEvents>& events) {
  for (EarlySubscribeEvents& early : events) {
    SIP::Subscription* subscription = early.subscription.get();
    if (subscription)
      for (const aString& document : early.documents) handlePresenceDocument(subscription, document);
    if (early.failed && subscription)
      subscriptionFailed(subscription);
    else if (early.finished)
      finishSubscribe(early.id);
  }
}

// Takes the presence documents out of the NOTIFY, whether it has several parts or one body, and
// then closes the question.
void RcseCapabilitiesImpl::onNotify(SIP::Subscription* subscription, SIP::MessagePtr& notify) {
  if (!subscription || !notify) return;
  SAL_LOG_INFO(getCapsLog, "%s(): For Sub id %s", "onNotify", subscription->getCallId().c_str());
  if (notify->getPartCount() > 0) {
    for (int i = 0; i < notify->getPartCount(); ++i) {
      SIP::SimpleMessage part;
      if (notify->getPart(i, part) && part.getHeader("Content-Type").startsWithNoCase("application/pidf+xml"))
        handlePresenceDocument(subscription, part.getDecodedBody());
    }
  } else if (notify->getHeader("Content-Type").startsWithNoCase("application/pidf+xml")) {
    handlePresenceDocument(subscription, notify->getDecodedBody());
  }
  // Contacts that had a document have left the record by now; whoever is still in it is reported
  // as unanswered.
  finishSubscribe(subscription->getCallId());
}

void RcseCapabilitiesImpl::onRLSNotify(SIP::Subscription* subscription, const SIP::Uri&, const SIP::SimpleMessage& part) {
  // The parts of the enabler's own subscriptions come straight from the
  // subscription manager; the presence manager hands on the parts of its
  // subscriptions once it trusts their entity (in the user's lists or the
  // subscription's resource list).
  const bool ownSubscription =
      subscription && subscription->getHandler().get() == static_cast<SIP::SubscriptionListener*>(this);
  handlePresenceDocument(subscription, part.getDecodedBody(), subscription && !ownSubscription);
}

// Closes a subscription's record. The first call removes it under the lock, so a second one, from
// the timer for example, finds nothing and reports nobody twice.
void RcseCapabilitiesImpl::finishSubscribe(const aString& id) {
  SAL::Array<SIP::Uri> unanswered;
  int32_t mechanism = 0;
  {
    SAL::MutexLock lock(m_lock);
    mechanism = m_discoveryMechanism;
    PendingSubscribe* record = nullptr;
    EarlySubscribeEvents* events = nullptr;
    if (m_PendingSubscribes.lookup(id, record)) {
      cancelTimer(record->timer);
      // Copied before the record is deleted, since the failures are reported after the lock is
      // left.
      unanswered = record->uris;
      m_PendingSubscribes.removeKey(id);
      delete record;
    } else if (deferForRecordLocked(id, nullptr, events)) {
      events->finished = true;
      return;
    }
  }
  if (mechanism != 1)
    for (const SIP::Uri& uri : unanswered) onServiceDiscoveryFailed(uri, 2, nowMs());
  if (mechanism == 3 || mechanism == 4) {
    SAL::MutexLock lock(m_lock);
    // Starts the next subscription for contacts still queued, a second later, unless the timer
    // runs already.
    if (!isTimerArmed(m_nextEventTimer) && !m_PollQueueX.isEmpty()) armTimer(m_nextEventTimer, 1000);
  }
}

// ================================================================ answers

void RcseCapabilitiesImpl::storeCaps(const SIP::Uri& uri, uint32_t caps, uint32_t keep, int64_t timeMs) {
  // Merges an answer into the cache. keep selects which old bits survive: with 0x11 stored, caps
  // 0x4 and keep 0x1, the result is 0x5. The listener hears of it only if the value changed.
  SAL_LOG_DEBUG(getCapsLog, "%s(): %s caps 0x%x mask 0x%x", "storeCaps", uri.getAddress(true).c_str(), caps, keep);
  if (!uri.isValid()) return;
  uint32_t old = 0;
  uint32_t fresh = 0;
  {
    // Held across reading, merging and writing, so that two answers for one contact can't
    // overwrite each other. The helpers lock m_dbLock again, so it has to be a recursive mutex.
    SAL::MutexLock lock(m_dbLock);
    int64_t oldTime = -1;
    old = getCapsOrElse(uri, oldTime);
    // updateCaps is a plain UPDATE and would do nothing without a row.
    createUriIfNotExists(uri, nullptr);
    if (timeMs < oldTime) return;  // older than what we know
    fresh = caps | (old & keep);
    // An unchanged value is normally written too, as that renews its timestamp. Under the VoLTE
    // scheme it is skipped when the answer carries neither voice nor video, and the old timestamp
    // stays.
    if (!(volteScheme() && fresh == old && !(caps & (CAP_VOLTE_VIDEO | CAP_VOLTE_VOICE))))
      updateCaps(uri, fresh, timeMs);
  }
  if (fresh == old) return;
  SAL_LOG_DEBUG(getCapsLog, "%s(): onServiceCaps uri=%s caps=0x%x", "storeCaps", uri.getAddress(true).c_str(), fresh);
  if (SAL::SmartPtr<RcseCapabilitiesListener> listener = getHandler()) listener->onCapsChanged(uri, fresh, old);
}

// The result of one contact's addition to the anonymous-fetch list: the
// permission change reports no contact, so each addition has its own
// callback that holds it.
class RcseCapabilitiesImpl::ListEntryCallback : public SIP::WatcherPermissionListener {
 public:
  // The counted reference keeps the enabler alive as long as somebody holds the callback.
  ListEntryCallback(RcseCapabilitiesImpl* owner, const SIP::Uri& contact) : m_owner(owner), m_contact(contact) {}
  void onPresenceRulesLoaded(const SIP::Uri&, SIP::WatcherInfo*) override {}
  void onPermissionsUpdated(const SIP::Uri& owner, SIP::WatcherInfo* info) override {
    m_owner->onListEntryAdded(owner, info, m_contact);
  }
  void onPermissionsFailed(const SIP::Uri&, SIP::WatcherInfo*, const SIP::Uri&) override {}

 private:
  const SAL::SmartPtr<RcseCapabilitiesImpl> m_owner;
  const SIP::Uri m_contact;
};

// An OPTIONS answer arrived. Its tags become capabilities, the listener and the queue are told,
// and a contact found by a background poll may be moved over to presence.
void RcseCapabilitiesImpl::onServiceDiscovery(const SIP::Uri& contact, const SAL::Array<aString>& tags, int64_t) {
  const SIP::Uri uri = normalize(contact);
  SAL::SmartPtr<OptionsManagerImpl> options = optionsRef();
  const uint32_t tagCaps = options ? options->capsFromTags(tags) : 0;
  uint32_t offline = 0;
  {
    SAL::MutexLock lock(m_lock);
    offline = m_OfflineCapsMask;
  }
  const int64_t now = nowMs();
  if (hasTag(tags, "automata")) {
    SAL_LOG_INFO(getCapsLog, "%s(): Reply contains automata tag; caps 0x%x. Adding offline mask 0x%x.",
                 "onServiceDiscovery", tagCaps | CAP_OFFLINE, offline | CAP_OFFLINE);
    // An automatic reply: the contact keeps the old bits in the offline mask and is marked
    // offline.
    storeCaps(uri, tagCaps | CAP_OFFLINE, offline | CAP_OFFLINE, now);
  } else if (hasTag(tags, kJoynOffline)) {
    SAL_LOG_INFO(getCapsLog, "%s(): Reply contains joyn-offline caps. Adding offline mask 0x%x", "onServiceDiscovery",
                 offline);
    storeCaps(uri, tagCaps, offline, now);
  } else {
    // An ordinary answer is complete, so nothing of the old value is kept.
    storeCaps(uri, tagCaps | CAP_RCS, 0, now);
  }
  if (SAL::SmartPtr<RcseCapabilitiesListener> listener = getHandler()) listener->onCapsReceived(uri, true);
  const int32_t isExplicit = onServiceReply(uri);
  int32_t mechanism = 0;
  {
    SAL::MutexLock lock(m_lock);
    mechanism = m_discoveryMechanism;
  }
  // A contact found by a background poll that offers discovery by presence
  // joins the user's anonymous-fetch list; its presence then comes with the
  // list's NOTIFYs.
  if (isExplicit != 0 || mechanism != 2 || !hasTag(tags, tags::kDiscoveryPresence) || isOwnUri(uri)) return;
  SIP::PresenceManagerPtr manager = presenceManager();
  SAL_ASSERT_MSG(manager, "presenceMgr");
  SAL::SmartPtr<SIP::WatcherInfoManager> watchers = manager ? manager->getWatcherInfoManager() : nullptr;
  SAL::SmartPtr<SIP::SIPClient> client = clientRef();
  SAL::SmartPtr<SIP::SIPStackIdentity> identity = client ? client->getIdentity() : nullptr;
  if (!watchers || !identity) return;
  {
    SAL::MutexLock lock(m_lock);
    // Stored before the request, because its result names the contact but not the tags;
    // onListEntryAdded picks them up.
    m_OptionsTagsByUri[uri] = tags;
  }
  SAL::SmartPtr<ListEntryCallback> callback;
  callback.attach(new ListEntryCallback(this, uri));
  watchers->setWatcherPermission(identity, uri, callback.get(), SIP::WatcherPermission_AnonymousFetch);
}

void RcseCapabilitiesImpl::onListEntryAdded(const SIP::Uri&, SIP::WatcherInfo*, const SIP::Uri& contact) {
  const SIP::Uri uri = normalize(contact);
  if (!uri.isValid()) return;
  SAL::Array<aString> kept;
  {
    SAL::MutexLock lock(m_lock);
    // The tags are taken out on first use, so a second notice for the same contact changes
    // nothing.
    if (!m_OptionsTagsByUri.lookup(uri, kept)) return;
    m_OptionsTagsByUri.removeKey(uri);
  }
  if (!hasTag(kept, tags::kDiscoveryPresence)) kept.add(aString(tags::kDiscoveryPresence));
  SAL::SmartPtr<OptionsManagerImpl> options = optionsRef();
  storeCaps(uri, (options ? options->capsFromTags(kept) : 0) | CAP_RCS, 0, nowMs());
}

// A question ended without an answer. Result 2 leaves only the old bits in the offline mask, 3
// only CAP_CARRABEL_SIVVON, and any other result doesn't touch the cache. In each case the
// listener is told and the pending place freed.
void RcseCapabilitiesImpl::onServiceDiscoveryFailed(const SIP::Uri& contact, int32_t result, int64_t timeMs) {
  const SIP::Uri uri = normalize(contact);
  uint32_t offline = 0;
  {
    SAL::MutexLock lock(m_lock);
    offline = m_OfflineCapsMask;
  }
  if (result == 2)
    storeCaps(uri, 0, offline, timeMs);
  else if (result == 3)
    storeCaps(uri, 0, CAP_CARRABEL_SIVVON, timeMs);
  if (SAL::SmartPtr<RcseCapabilitiesListener> listener = getHandler()) listener->onCapsReceived(uri, false);
  onServiceReply(uri);
}

// Reads one contact's presence document, checks that it was asked for, translates its services
// into capabilities and stores them, then takes the contact off the subscription's record.
void RcseCapabilitiesImpl::handlePresenceDocument(SIP::Subscription* subscription, const aString& body,
                                                  bool trusted) {
  int32_t mechanism = 0;
  {
    SAL::MutexLock lock(m_lock);
    mechanism = m_discoveryMechanism;
  }
  if (mechanism == 1) return;
  const aString id = subscription ? subscription->getCallId() : aString();
  SAL_LOG_INFO(getCapsLog, "%s(): For sub id %s", "onRLSNotify", id.c_str());
  if (subscription && !trusted) {
    // Handled before its SUBSCRIBE's record is stored, the document would
    // find no asked contacts, and the record's time-out would later end
    // contacts it answered: it waits for the record.
    SAL::MutexLock lock(m_lock);
    EarlySubscribeEvents* events = nullptr;
    if (deferForRecordLocked(id, subscription, events)) {
      events->documents.push_back(body);
      return;
    }
  }
  SIP::UserPresenceImpl document;
  SIP::SimpleMessage part;
  part.setHeader("Content-Type", "application/pidf+xml");
  part.setBody(body, true);
  if (!document.parseNotify(part)) return;
  const SIP::Uri contact = normalize(document.BasicUserPresence::getEntity());
  // A document of the enabler's own subscription speaks only for the
  // contacts that subscription asked about.
  if (subscription && !trusted) {
    // The subscription's own target counts as asked too, which covers one-shot queries that have
    // no record.
    SAL::Array<SIP::Uri> asked;
    asked.add(subscription->getResourceUri());
    {
      SAL::MutexLock lock(m_lock);
      PendingSubscribe* record = nullptr;
      if (m_PendingSubscribes.lookup(id, record)) asked.append(record->uris);
    }
    bool found = false;
    for (const SIP::Uri& uri : asked) found = found || normalize(uri).isEqualAddress(contact);
    if (!found) {
      SAL_LOG_WARN(getCapsLog, "%s(): Entity %s not asked for by sub id %s; ignored", "onRLSNotify",
                   contact.getAddress(true).c_str(), id.c_str());
      return;
    }
  }
  SAL::SmartPtr<OptionsManagerImpl> options = optionsRef();
  uint32_t caps = 0;
  // A document without the VoLTE service says nothing about it, so the earlier capable bits are
  // kept. If the service is present, what it says replaces them, apart from bits the offline mask
  // keeps.
  uint32_t extraKeep = CAP_VOLTE_VOICE_CAPABLE | CAP_VOLTE_VIDEO_CAPABLE;
  SAL::Array<aString> tagsFound;
  SAL::Array<aString> ids;
  document.getServiceIds(ids);
  for (const aString& serviceId : ids) {
    SIP::ServiceTuple* tuple = document.findServiceTuple(serviceId);
    if (!tuple) continue;
    const bool open = tuple->getStatus() == 2;
    const auto enabled = [tuple](const char* name) {
      SIP::ServiceCapability* capability = tuple->findServiceCapability(aString(name));
      return capability && capability->isSupported();
    };
    if (serviceId == "org.3gpp.urn:urn-7:3gpp-service.ims.icsi.mmtel") {
      caps |= CAP_RCS;
      extraKeep = 0;
      // An open service sets the active and the capable bit, a closed one only the capable bit. A
      // contact with open audio and no video gets the two voice bits.
      if (open) {
        if (enabled("video")) caps |= uint32_t(CAP_VOLTE_VIDEO_CAPABLE) | uint32_t(CAP_VOLTE_VIDEO);
        if (enabled("audio")) caps |= uint32_t(CAP_VOLTE_VOICE_CAPABLE) | uint32_t(CAP_VOLTE_VOICE);
      } else if (tuple->getStatus() == 1) {
        if (enabled("video")) caps |= CAP_VOLTE_VIDEO_CAPABLE;
        if (enabled("audio")) caps |= CAP_VOLTE_VOICE_CAPABLE;
      }
      continue;
    }
    if (!open) continue;
    const char* tag = nullptr;
    if (serviceId == "org.gsma.imageshare") continue;
    if (serviceId == "org.gsma.videoshare") {
      // Older versions of video share are not counted, in line with the 2.0 that the user's own
      // document carries.
      if (tuple->getMajorVersion() >= 2) tag = tags::kGsmaVs;
    } else if (serviceId == "org.openmobilealliance:File-Transfer") {
      tag = tags::kFt;
    } else if (serviceId == "org.openmobilealliance:IM-session") {
      tag = tags::kIm;
    } else if (serviceId == "org.3gpp.urn:urn-7:3gpp-application.ims.iari.rcs.geopush") {
      tag = tags::kGeoPush;
    } else if (serviceId == "org.3gpp.urn:urn-7:3gpp-application.ims.iari.rcs.geopullft") {
      tag = tags::kGeoPullFt;
    } else if (serviceId == "org.3gpp.urn:urn-7:3gpp-application.ims.iari.rcs.ftthumb") {
      tag = tags::kFtThumb;
    } else if (options && options->hasTag(serviceId) && !hasTag(tagsFound, serviceId.c_str())) {
      tagsFound.add(serviceId);
    }
    if (tag) tagsFound.add(aString(tag));
  }
  uint32_t offline = 0;
  {
    SAL::MutexLock lock(m_lock);
    offline = m_OfflineCapsMask;
  }
  const uint32_t keep = extraKeep | 0x198 | offline;
  storeCaps(contact, (options ? options->capsFromTags(tagsFound) : 0) | caps | CAP_RCS, keep, nowMs());
  // The contact leaves its subscription's record (the record holds the URIs as asked).
  SAL::Array<SIP::Uri> recorded;
  {
    // Copied so that the comparison below can normalise the URIs without holding m_lock.
    SAL::MutexLock lock(m_lock);
    PendingSubscribe* record = nullptr;
    if (m_PendingSubscribes.lookup(id, record)) recorded = record->uris;
  }
  SAL::Array<SIP::Uri> answered;
  for (const SIP::Uri& uri : recorded)
    if (normalize(uri).isEqualAddress(contact)) answered.add(uri);
  {
    SAL::MutexLock lock(m_lock);
    // Looked up afresh, because finishSubscribe may have deleted the record between the two locked
    // steps.
    PendingSubscribe* record = nullptr;
    if (m_PendingSubscribes.lookup(id, record)) {
      // Counted downwards, so a removal doesn't shift entries still to be looked at. The size is
      // tested again inside, as an earlier match in the inner loop may have removed the last
      // entry.
      for (int i = record->uris.size() - 1; i >= 0; --i)
        for (const SIP::Uri& uri : answered)
          if (i < record->uris.size() && record->uris[i].isEqualAddress(uri)) record->uris.removeAt(i);
      SAL_LOG_DEBUG(getCapsLog, "%s(): Sub id %s + uri %s removed from PendingSubscribes (%d left)", "onRLSNotify",
                    id.c_str(), contact.getAddress(true).c_str(), record->uris.size());
    } else {
      SAL_LOG_DEBUG(getCapsLog, "%s(): Sub id %s not in PendingSubscribes", "onRLSNotify", id.c_str());
    }
  }
  if (SAL::SmartPtr<RcseCapabilitiesListener> listener = getHandler()) listener->onCapsReceived(contact, false);
  onServiceReply(contact);
}

// ================================================================ the cache database

aString RcseCapabilitiesImpl::getDbPath() {
  aString path = SAL::File::getAppDocumentsFolderUTF8();
  SAL::SmartPtr<SIP::SIPStackIdentity> identity = getIdentity();
  // With this setting each identity gets a cache of its own in a subfolder. Without an identity
  // the common file is used.
  if (ConfigurationStore::getInt("Db3.SubFolder", 0) != 0 && identity) {
    aString folder = SIP::Uri(identity->getUri()).getAddress(false);
    // The address names one folder: no separators, no parent steps.
    for (int i = 0; i < folder.getLength(); ++i)
      if (folder[i] == '/' || folder[i] == '\\') *folder.at(i) = '_';
    if (folder != "." && folder != ".." && !folder.isEmpty()) {
      path += folder;
      path += "/";
      SAL::File::createDirectory(path.c_str());
    }
  }
  path += "servicecaps.db3";
  SAL_LOG_INFO(getCapsLog, "Using file %s", path.c_str());
  return path;
}

void RcseCapabilitiesImpl::openDb() {
  if (m_db) return;
  // Statements belong to a connection; stale pointers from an earlier one must not be reused by
  // prepareLocked.
  m_selectCaps = m_selectAll = m_selectMasked = m_updatePhone = m_updateIds = m_insert = m_updateCaps = nullptr;
  const aString path = getDbPath();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    SAL_LOG_WARN(getCapsLog, "%s(): Failed to open caps database, error %d", "openDb", rc);
    // sqlite3_open_v2 usually gives a handle even when it fails, and that handle has to be closed.
    if (db) sqlite3_close(db);
    return;
  }
  chmod(path.c_str(), 0600);  // it holds the IMSI
  m_db = db;
  // A locked database is retried for up to half a second before a statement fails.
  sqlite3_busy_timeout(m_db, 500);
  if (execLocked("PRAGMA journal_mode=WAL;")) {
    SAL_LOG_INFO(getCapsLog, "%s(): Enabled SQLite Write-Ahead Logging mode", "openDb");
    // A cache that answers rebuild: with the log, a commit need not reach the
    // disk before the caller goes on (the file stays whole after a crash; the
    // last commits may be lost), so no write waits for the disk but the
    // checkpoint's.
    execLocked("PRAGMA synchronous=NORMAL;");
  }
  sqlite3_wal_autocheckpoint(m_db, 32);
  SAL_LOG_INFO(getCapsLog, "%s(): Set WAL auto-checkpoint value to 32 pages", "openDb");
}

bool RcseCapabilitiesImpl::execLocked(const char* sql) {
  if (!m_db) return false;
  return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Each statement is prepared once and kept in its slot. Before reuse it is reset and its bindings
// cleared, since a reset alone keeps the old values. The caller holds m_dbLock until it is done
// with the statement; null means closed or failed.
sqlite3_stmt* RcseCapabilitiesImpl::prepareLocked(sqlite3_stmt*& slot, const char* sql) {
  if (slot) {
    sqlite3_reset(slot);
    sqlite3_clear_bindings(slot);
    return slot;
  }
  if (!m_db) return nullptr;
  if (sqlite3_prepare_v2(m_db, sql, -1, &slot, nullptr) != SQLITE_OK) {
    SAL_LOG_WARN(getCapsLog, "%s(): Failed to prepare statement (err:%d, line:%d, msg:%s)", "prepare",
                 sqlite3_errcode(m_db), __LINE__, sqlite3_errmsg(m_db));
    slot = nullptr;
  }
  return slot;
}

// Brings the tables to the present layout. A version that was read and is too low drops the old
// tables; their content can be asked for again.
void RcseCapabilitiesImpl::checkDbVersion() {
  if (!m_db) {
    SAL_LOG_WARN(getCapsLog, "%s(): Database is not open", "checkDbVersion");
    return;
  }
  int version = 0;
  sqlite3_stmt* statement = nullptr;
  bool ran = false;
  if (sqlite3_prepare_v2(m_db, "SELECT * FROM versions;", -1, &statement, nullptr) == SQLITE_OK) {
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      version = sqlite3_column_int(statement, 0);
      rc = SQLITE_DONE;
    }
    // Stays false when the versions table doesn't exist, as the prepare then fails. Nothing is
    // dropped in that case, and the tables are simply created below.
    ran = rc == SQLITE_DONE;
  }
  sqlite3_finalize(statement);
  if (ran && version < kSchemaVersion) {
    SAL_LOG_WARN(getCapsLog, "%s(): Database missing or older version, recreating the tables", "checkDbVersion");
    execLocked("DROP TABLE caps;");
    execLocked("DROP TABLE polling;");
  }
  bool ok = true;
  // Replaces the stored number. Version 1 arrives here after the drop, a missing table with 0; at
  // version 2 the step is skipped.
  if (version != kSchemaVersion) {
    ok = execLocked("CREATE TABLE IF NOT EXISTS versions (version INTEGER);") && execLocked("DELETE FROM versions;") &&
         execLocked("INSERT INTO versions (version) VALUES (2);");
  }
  if (ok) ok = execLocked("CREATE TABLE IF NOT EXISTS caps (uri TEXT PRIMARY KEY, caps INTEGER, timestamp TEXT, "
                          "phonenum TEXT, uids TEXT);");
  if (ok) {
    execLocked("ALTER TABLE caps ADD COLUMN uids TEXT;");  // fails harmlessly when it exists
    return;
  }
  SAL_LOG_WARN(getCapsLog, "%s(): Database operation failed: code %d", "checkDbVersion", sqlite3_errcode(m_db));
}

void RcseCapabilitiesImpl::closeDb() {
  for (sqlite3_stmt** slot : {&m_selectCaps, &m_selectAll, &m_selectMasked, &m_updatePhone, &m_updateIds, &m_insert,
                              &m_updateCaps}) {
    // All statements go before the connection, because sqlite3_close refuses while one is still
    // open. Finalising a null pointer has no effect.
    sqlite3_finalize(*slot);
    *slot = nullptr;
  }
  if (m_db) {
    sqlite3_close(m_db);
    m_db = nullptr;
    SAL_LOG_INFO(getCapsLog, "%s(): Caps database closed", "closeDb");
  }
}

// Reads the rows into memory first and then hands them to the callback, which ends the walk by
// answering false. Mask 0 selects the whole table.
void RcseCapabilitiesImpl::selectContacts(RowCallback callback, void* context, uint32_t mask) {
  std::vector<CapsRow> rows;
  {
    SAL::MutexLock lock(m_dbLock);
    if (!m_db) return;
    sqlite3_stmt* statement =
        mask == 0 ? prepareLocked(m_selectAll, "SELECT uri, caps, timestamp, phonenum, uids FROM caps;")
                  : prepareLocked(m_selectMasked,
                                  "SELECT uri, caps, timestamp, phonenum, uids FROM caps WHERE (caps & ?) != 0;");
    if (!statement) return;
    // The mask is widened through int32_t with its sign, the way updateCaps stores the value. With
    // bit 31 set both become the same negative number, and the AND works as on 32 bits.
    if (mask != 0) sqlite3_bind_int64(statement, 1, int64_t(int32_t(mask)));
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      CapsRow row;
      row.uri = SIP::SipUri(columnText(statement, 0));
      row.caps = uint32_t(sqlite3_column_int64(statement, 1));
      row.timestamp = parseTime(columnText(statement, 2));
      row.phonenum = columnText(statement, 3);
      row.uids = columnText(statement, 4);
      rows.push_back(row);
    }
    if (rc != SQLITE_DONE)
      SAL_LOG_DEBUG(getCapsLog, "%s(): %s failed (line:%d err:%d \"%s\")", "selectContacts", "step", __LINE__, rc,
                    sqlite3_errmsg(m_db));
    // Resetting ends the read, which would otherwise stay open in the kept statement.
    sqlite3_reset(statement);
  }
  // The rows are handed out with the lock left: a callback may use the database.
  for (const CapsRow& row : rows)
    if (!callback(row, this, context)) break;
}

// Without a row, timestamp is left as the caller set it; callers start it at -1 to tell a missing
// row from one with no capabilities.
uint32_t RcseCapabilitiesImpl::getCapsOrElse(const SIP::Uri& uri, int64_t& timestamp) {
  SAL::MutexLock lock(m_dbLock);
  sqlite3_stmt* statement = prepareLocked(m_selectCaps, "SELECT caps, timestamp FROM caps WHERE uri=?;");
  if (!statement) return 0;
  const aString address = uri.getAddress(true);
  sqlite3_bind_text(statement, 1, address.c_str(), address.getLength(), SQLITE_TRANSIENT);
  uint32_t caps = 0;
  if (sqlite3_step(statement) == SQLITE_ROW) {
    caps = uint32_t(sqlite3_column_int64(statement, 0));
    timestamp = parseTime(columnText(statement, 1));
    // Only logged. Until the clock passes that time, storeCaps drops newer-seeming answers as
    // older than the stored one.
    if (timestamp > nowMs()) SAL_LOG_WARN(getCapsLog, "Last update time for contact %s is in the future", address.c_str());
  }
  sqlite3_reset(statement);
  return caps;
}

// Overwrites value and time of an existing row; without a row nothing happens, so storeCaps
// creates it first.
void RcseCapabilitiesImpl::updateCaps(const SIP::Uri& uri, uint32_t caps, int64_t timeMs) {
  SAL::MutexLock lock(m_dbLock);
  sqlite3_stmt* statement = prepareLocked(m_updateCaps, "UPDATE caps SET caps=?, timestamp=? WHERE uri=?;");
  if (!statement) return;
  const aString time = timeText(timeMs);
  const aString address = uri.getAddress(true);
  sqlite3_bind_int64(statement, 1, int64_t(int32_t(caps)));
  sqlite3_bind_text(statement, 2, time.c_str(), time.getLength(), SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, 3, address.c_str(), address.getLength(), SQLITE_TRANSIENT);
  if (sqlite3_step(statement) != SQLITE_DONE)
    SAL_LOG_WARN(getCapsLog, "%s(): Failed to store caps: %s", "updateCaps", sqlite3_errmsg(m_db));
  sqlite3_reset(statement);
}

// OR IGNORE leaves an existing row as it is, which makes the call harmless for known contacts.
void RcseCapabilitiesImpl::createUriIfNotExists(const SIP::Uri& uri, const SAL::Array<aString>* ids) {
  SAL::MutexLock lock(m_dbLock);
  sqlite3_stmt* statement = prepareLocked(
      m_insert, "INSERT OR IGNORE INTO caps (uri, caps, timestamp, phonenum, uids) VALUES (?, ?, ?, ?, ?);");
  if (!statement) return;
  const aString address = uri.getAddress(true);
  const aString number = uri.getUserOrNumber();
  const aString uids = joinIds(ids);
  sqlite3_bind_text(statement, 1, address.c_str(), address.getLength(), SQLITE_TRANSIENT);
  sqlite3_bind_int(statement, 2, 0);
  // -1 marks a contact that was never answered; reloadRow asks for such rows again.
  sqlite3_bind_int64(statement, 3, -1);
  sqlite3_bind_text(statement, 4, number.c_str(), number.getLength(), SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, 5, uids.c_str(), uids.getLength(), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(statement);
  if (rc != SQLITE_DONE)
    SAL_LOG_DEBUG(getCapsLog, "%s(): %s failed (line:%d err:%d \"%s\")", "createUriIfNotExists", "step", __LINE__, rc,
                  sqlite3_errmsg(m_db));
  sqlite3_reset(statement);
}

void RcseCapabilitiesImpl::removeUris(const SAL::Array<SIP::Uri>& uris) {
  SAL::MutexLock lock(m_dbLock);
  if (!m_db || uris.size() == 0) return;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(m_db, "DELETE FROM caps WHERE uri=?;", -1, &statement, nullptr) != SQLITE_OK) return;
  // One transaction for the whole list saves a commit per row. After a failed row the loop ends,
  // and the rows done so far are still committed.
  execLocked("BEGIN TRANSACTION");
  for (const SIP::Uri& uri : uris) {
    const aString address = uri.getAddress(true);
    sqlite3_bind_text(statement, 1, address.c_str(), address.getLength(), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    if (rc != SQLITE_DONE) break;
  }
  execLocked("COMMIT TRANSACTION");
  sqlite3_finalize(statement);
}

// Stores the number part of contacts whose written form changed, in one transaction like
// removeUris.
void RcseCapabilitiesImpl::updatePhoneNumbers(const UriMap<aString>& numbers) {
  SAL::MutexLock lock(m_dbLock);
  if (!m_db || numbers.size() == 0) return;
  sqlite3_stmt* statement = prepareLocked(m_updatePhone, "UPDATE caps SET phonenum=? WHERE uri=?;");
  if (!statement) return;
  execLocked("BEGIN TRANSACTION");
  for (const auto& node : numbers) {
    const aString address = node.key.getAddress(true);
    sqlite3_bind_text(statement, 1, node.value.c_str(), node.value.getLength(), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, address.c_str(), address.getLength(), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    if (rc != SQLITE_DONE) break;
  }
  execLocked("COMMIT TRANSACTION");
}

void RcseCapabilitiesImpl::updateUids(const UriMap<SAL::Array<aString>>& uids) {
  SAL::MutexLock lock(m_dbLock);
  if (!m_db || uids.size() == 0) return;
  sqlite3_stmt* statement = prepareLocked(m_updateIds, "UPDATE caps SET uids=? WHERE uri=?;");
  if (!statement) return;
  execLocked("BEGIN TRANSACTION");
  for (const auto& node : uids) {
    // An empty list of ids is stored as empty text, which is how a contact that left the address
    // book loses its ids.
    const aString joined = joinIds(&node.value);
    const aString address = node.key.getAddress(true);
    sqlite3_bind_text(statement, 1, joined.c_str(), joined.getLength(), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, address.c_str(), address.getLength(), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    if (rc != SQLITE_DONE) break;
  }
  execLocked("COMMIT TRANSACTION");
}

// Keeps the end of the last polling cycle per IMSI, so another SIM has a time of its own.
void RcseCapabilitiesImpl::setLastPollTime(int64_t timeMs) {
  aString imsi;
  {
    // Read before m_dbLock is taken, so the two locks aren't nested here.
    SAL::MutexLock lock(m_lock);
    imsi = m_imsi;
  }
  SAL::MutexLock lock(m_dbLock);
  // The value in memory is set even if the database is closed, and serves until the process ends.
  m_lastPollTime = timeMs;
  if (!m_db) {
    SAL_LOG_WARN(getCapsLog, "%s(): Database is not open", "setLastPollTime");
    return;
  }
  // Created on first use; checkDbVersion may have dropped the table and doesn't make it again.
  execLocked("CREATE TABLE IF NOT EXISTS polling (imsi TEXT PRIMARY KEY, timestamp TEXT);");
  sqlite3_stmt* statement = nullptr;
  bool ok = sqlite3_prepare_v2(m_db, "INSERT OR REPLACE INTO polling (imsi, timestamp) VALUES (?, ?);", -1, &statement,
                               nullptr) == SQLITE_OK;
  if (ok) {
    const aString time = timeText(timeMs);
    sqlite3_bind_text(statement, 1, imsi.c_str(), imsi.getLength(), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, time.c_str(), time.getLength(), SQLITE_TRANSIENT);
    ok = sqlite3_step(statement) == SQLITE_DONE;
  }
  sqlite3_finalize(statement);
  if (!ok) SAL_LOG_WARN(getCapsLog, "%s(): Failed to store polling to database: %s", "setLastPollTime", sqlite3_errmsg(m_db));
}

void RcseCapabilitiesImpl::loadLastPolling() {
  aString imsi;
  {
    SAL::MutexLock lock(m_lock);
    imsi = m_imsi;
  }
  SAL::MutexLock lock(m_dbLock);
  if (!m_db) {
    SAL_LOG_WARN(getCapsLog, "%s(): Database is not open", "loadLastPolling");
    return;
  }
  sqlite3_stmt* statement = nullptr;
  // Fails as long as no cycle has ever been stored and the table is missing; m_lastPollTime then
  // keeps the value the caller gave it.
  if (sqlite3_prepare_v2(m_db, "SELECT timestamp FROM polling WHERE imsi=?;", -1, &statement, nullptr) != SQLITE_OK) {
    SAL_LOG_WARN(getCapsLog, "%s(): Failed to select from database", "loadLastPolling");
    return;
  }
  sqlite3_bind_text(statement, 1, imsi.c_str(), imsi.getLength(), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) m_lastPollTime = parseTime(columnText(statement, 0));
  sqlite3_finalize(statement);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    SAL_LOG_WARN(getCapsLog, "%s(): Failed to select from database", "loadLastPolling");
    return;
  }
  SAL_LOG_INFO(getCapsLog, "%s(): Last polling time=%" PRId64, "loadLastPolling", m_lastPollTime);
}

int64_t RcseCapabilitiesImpl::getLastPollTime() {
  SAL::MutexLock lock(m_dbLock);
  // 0 means not loaded yet. It is set to -1, "never polled", before loading, so a missing row
  // leaves -1 and the database isn't asked again.
  if (m_lastPollTime == 0) {
    m_lastPollTime = -1;
    loadLastPolling();
  }
  return m_lastPollTime;
}

bool RcseCapabilitiesImpl::collectRow(const CapsRow& row, RcseCapabilitiesImpl*, void* context) {
  // The context carries the mask and the target list, as the callback has room for one pointer.
  auto* rows = static_cast<std::pair<uint32_t, SAL::List<CapsRow>*>*>(context);
  if (row.caps & rows->first) rows->second->addTail(row);
  return true;
}

void RcseCapabilitiesImpl::getContactsWithCaps(uint32_t mask, SAL::List<CapsRow>& rows) {
  // Without a contact provider the list is left as it was given.
  if (!providerRef()) return;
  std::pair<uint32_t, SAL::List<CapsRow>*> context(mask, &rows);
  selectContacts(&collectRow, &context, mask);
  SAL_LOG_INFO(getCapsLog, "%s(): mask=0x%08x returning %d contacts", "getContactsWithCaps", mask, rows.size());
}

// ================================================================ polling and reload

void RcseCapabilitiesImpl::setupNextPoll() {
  {
    // Plans the next polling cycle from the time of the last one and makes sure contacts already
    // queued get sent.
    SAL::MutexLock lock(m_lock);
    if (!m_optionsEnabled) return;
  }
  if (ConfigurationStore::getInt("Options.HasPolling", 1) == 0) return;
  const int64_t last = getLastPollTime();
  int64_t period = 0;
  {
    SAL::MutexLock lock(m_lock);
    period = m_pollingPeriod;
  }
  if (last == -1) {
    // Never polled: a cycle starts almost at once.
    armTimer(m_nextRepollTimer, 100);
  } else {
    int64_t delay = 0;
    if (period != 0) {
      // With a period of one day and a cycle that ended an hour ago the delay is 82800000 ms. An
      // overdue cycle gets the minimum of 100 ms, and the cast below is capped at what 32 bits can
      // hold.
      delay = std::max<int64_t>(last + period - nowMs(), 100);
      armTimer(m_nextRepollTimer, uint32_t(std::min<int64_t>(delay, UINT32_MAX)));
    }
    // If the next cycle is more than five minutes off, or there is none, the contact list alone is
    // brought up to date now.
    if (delay > 300000 || period == 0) refreshContactList();
  }
  bool queued = false;
  {
    SAL::MutexLock lock(m_lock);
    queued = !m_PollQueueX.isEmpty();
  }
  // A queue whose "NEXT_EVENT" is armed already is left to it: its questions
  // (asked before the start) are still to leave.
  if (queued) {
    if (!isTimerArmed(m_nextEventTimer)) {
      SAL_LOG_DEBUG(getCapsLog, "%s(): PollQueue not empty", "setupNextPoll");
      armTimer(m_nextEventTimer, 100);
    }
  } else {
    SAL_LOG_DEBUG(getCapsLog, "%s(): Clearing PollQueue", "setupNextPoll");
    clearPollQueue();
  }
}

void RcseCapabilitiesImpl::onTimer(uint64_t, void* arg, const aString& name) {
  // A timer that was already firing when quit began does nothing.
  if (m_quitting.load()) return;
  if (name == "NEXT_REPOLL") {
    const int64_t last = getLastPollTime();
    {
      SAL::MutexLock lock(m_lock);
      // Reason 1 is the first poll and 2 a repeated one, which also reports onPollStarted. A 2
      // that is waiting isn't lowered.
      if (m_pollReason != 2) m_pollReason = last == -1 ? 1 : 2;
    }
    reloadContactList();
  } else if (name == "NEXT_EVENT") {
    runNextRequest();
  } else if (name == "UPDATE_CONTACTS") {
    // One reload at a time: if the worker is still busy, reloadContactList arms the timer again
    // and the change is picked up later.
    if (m_workerThreadActive.load() < 1) {
      SAL_LOG_INFO(getCapsLog, "%s(): m_UpdateContactsTimer timer event => reloadContactList %s", "onTimer", "start");
      start("reloadContactList");
    } else {
      SAL_LOG_INFO(getCapsLog, "%s(): m_UpdateContactsTimer timer event => reloadContactList %s", "onTimer", "wait");
      reloadContactList();
    }
  } else if (name == "PUBLISH_SERVCAPS") {
    publishServCaps();
  } else if (name == "NOTIFY TIMEOUT") {
    aString id;
    {
      SAL::MutexLock lock(m_lock);
      // The record is found by comparing pointers and arg is never followed, because the record
      // may have been deleted after the timer fired.
      for (const auto& node : m_PendingSubscribes)
        if (node.value == arg) id = node.key;
    }
    if (!id.isEmpty()) finishSubscribe(id);
  }
}

// Gathers bursts of address book changes into one reload by arming a timer instead of reloading at
// once.
void RcseCapabilitiesImpl::reloadContactList() {
  if (!m_timerManager) return;
  SAL::MutexLock lock(m_lock);
  // Aims at eight seconds between reloads. If the last began 3 s ago the delay is 5000 ms; after
  // 20 s the difference is negative and is raised to 500. The first load after start takes 62 ms.
  int64_t delay = 8000 - (nowMs() - m_updateContactsDeadline);
  if (delay > 8000) delay = 8000;
  if (m_firstContactLoad) {
    delay = 62;
    m_firstContactLoad = false;
  } else if (delay < 500) {
    delay = 500;
  }
  // The reload already planned will see this change too.
  if (isTimerArmed(m_UpdateContactsTimer)) return;
  m_updateContactsDeadline = nowMs() + delay;
  SAL_LOG_DEBUG(getCapsLog, "%s(): m_UpdateContactsTimer set to %d ms", "reloadContactList", int32_t(delay));
  armTimer(m_UpdateContactsTimer, uint32_t(delay));
}

// What one reload gathers. contacts starts as the provider's list and loses each entry that the
// cache knows; what is left over is new. The other members are the changes to write and the
// notices to give afterwards.
struct RcseCapabilitiesImpl::ReloadState {
  int64_t now = 0;
  int64_t expiration = 0;
  int64_t pollingPeriod = 0;
  int64_t capInfoExpiry = 0;
  bool presence = false;
  UriMap<SAL::Array<aString>> contacts{61};
  UriMap<aString> numbers{17};
  UriMap<SAL::Array<aString>> uids{17};
  SAL::Array<SIP::Uri> toDelete;
  UriMap<uint32_t> dropped{17};
  UriMap<uint32_t> changed{17};
  SAL::Array<SIP::Uri> repoll;
  int added = 0, removed = 0, modified = 0;
};

// Compares one cached row with the provider's contacts. It only notes changes in the state; the
// database is written after the walk.
bool RcseCapabilitiesImpl::reloadRow(const CapsRow& row, RcseCapabilitiesImpl* self, void* context) {
  auto* state = static_cast<ReloadState*>(context);
  SAL::Array<aString> entry;
  if (!state->contacts.lookup(row.uri, entry)) {
    const int64_t age = state->now - row.timestamp;
    // A contact no longer in the address book is removed once its answer is 900000 ms (15 minutes)
    // old and no session with it is running. A never answered row has timestamp -1 and is old
    // enough at once. Otherwise it stays without ids.
    if (age >= 900000 && !SIP::MediaSessionTrackerImpl::getInstance()->isUserInSession(row.uri)) {
      state->toDelete.add(row.uri);
      state->removed += 1;
    } else {
      state->uids[row.uri] = SAL::Array<aString>();
      state->changed[row.uri] = row.caps;
    }
    return true;
  }
  (void)self;
  const aString number = row.uri.getUserOrNumber();
  if (!number.isEmpty() && number != row.phonenum) {
    state->numbers[row.uri] = number;
    state->modified += 1;
  }
  // The search includes the carets, so an id can't match part of a longer one. One missing id is
  // enough to write the whole list anew.
  for (const aString& id : entry) {
    if (row.uids.find(aString("^") + id + "^") < 0) {
      state->uids[row.uri] = entry;
      state->changed[row.uri] = row.caps;
      break;
    }
  }
  // Never answered rows are always due. Others are due when older than the polling period and also
  // either empty, past the capability expiry, or reachable by presence under mechanism 2. With
  // both limits at one day, a row from two days ago is due.
  bool again = row.timestamp == -1;
  if (!again && state->pollingPeriod != 0 && state->now - row.timestamp > state->pollingPeriod)
    again = row.caps == 0 || state->now - row.timestamp >= state->capInfoExpiry ||
            ((row.caps & CAP_DISCOVERY_PRESENCE) && state->presence);
  // Expiry by age is in milliseconds, and 0 turns it off. Such a contact is deleted although it is
  // still in the address book, and isn't asked again in this reload.
  if (state->expiration != 0 && row.timestamp > 0 && state->now - row.timestamp > state->expiration) {
    SAL_LOG_DEBUG(getCapsLog, "%s(): Contact %s needs to be removed; was last updated at %" PRId64
                  " which is %" PRId64 " seconds old", "CB_reloadContactList", row.uri.getAddress(true).c_str(),
                  row.timestamp, (state->now - row.timestamp) / 1000);
    state->toDelete.add(row.uri);
    state->dropped[row.uri] = row.caps;
    state->removed += 1;
    again = false;
  }
  if (again) state->repoll.add(row.uri);
  // Known to the cache, so not new; this holds for expired rows as well, or they would be inserted
  // again right away.
  state->contacts.removeKey(row.uri);
  return true;
}

// Compares provider and cache, writes the differences, queues new and due contacts and starts the
// queries. It tests m_quitting between its stages because quit waits for it to end.
void RcseCapabilitiesImpl::reloadContactListAsync() {
  ReloadState state;
  state.now = nowMs();
  int32_t reason = 0;
  bool enabled = false;
  {
    SAL::MutexLock lock(m_lock);
    reason = m_pollReason;
    m_updateContactsDeadline = state.now;
    // The reason is used up here; a request that comes during the reload sets it anew for the next
    // one.
    m_pollReason = 0;
    enabled = m_optionsEnabled;
    state.pollingPeriod = m_pollingPeriod;
    state.capInfoExpiry = m_capInfoExpiry;
    state.presence = m_discoveryMechanism == 2;
  }
  // An address book change before any finished poll is treated as a full cycle, so that provider
  // and poll time follow it.
  if (reason == 0 && enabled && ConfigurationStore::getInt("Options.HasPolling", 1) != 0 && getLastPollTime() == -1)
    reason = 2;
  SAL::SmartPtr<ContactListProvider> provider = providerRef();
  SAL::SmartPtr<SIP::SIPClient> client = clientRef();
  if (!provider || m_quitting.load()) return;
  SAL::Array<SIP::Uri> uris;
  SAL::Array<aString> ids;
  SAL::SmartPtr<SIP::UriFormatterImpl> formatter = client ? client->getUriFormatter() : nullptr;
  // Must end the reload on failure. Going on with an empty list would make the cached contacts
  // look deleted.
  if (!provider->getContactsUris(uris, formatter.get(), ids)) {
    SAL_LOG_WARN(getCapsLog, "%s(): Failed to get contact list from provider", "reloadContactListAsync");
    return;
  }
  if (m_quitting.load()) return;
  for (int i = 0; i < uris.size(); ++i) {
    // The lookup creates an entry even without an id, so such contacts count too. Two provider
    // entries with one URI share an entry and collect both ids.
    SAL::Array<aString>& entry = state.contacts[uris[i]];
    if (i < ids.size() && !ids[i].isEmpty()) entry.add(ids[i]);
  }
  state.expiration = ConfigurationStore::getInt("Quellet.CapabilitiesCacheExpiration", 0);
  selectContacts(&reloadRow, &state, 0);
  if (m_quitting.load()) return;

  updatePhoneNumbers(state.numbers);
  updateUids(state.uids);
  removeUris(state.toDelete);
  SAL::Array<SIP::Uri> newUris;
  {
    SAL::MutexLock lock(m_dbLock);
    execLocked("BEGIN TRANSACTION");
    // m_dbLock is held here while isOwnUri takes m_lock, the order the two locks must always
    // follow.
    for (const auto& node : state.contacts) {
      if (m_quitting.load()) break;
      newUris.add(node.key);
      if (!isQueryableUri(node.key) || isOwnUri(node.key)) continue;
      createUriIfNotExists(node.key, &node.value);
      state.added += 1;
    }
    execLocked("COMMIT TRANSACTION");
  }
  if (m_quitting.load()) return;
  // Queries go out in the byte order of the names or numbers the user sees:
  // the new contacts first, then those due again.
  SAL::Array<const SIP::Uri*> fresh, again;
  for (const SIP::Uri& uri : newUris) fresh.add(&uri);
  for (const SIP::Uri& uri : state.repoll) again.add(&uri);
  fresh.sort(SIP::UriDisplayOrder());
  again.sort(SIP::UriDisplayOrder());
  SAL::Array<SIP::Uri> freshKeys, againKeys;  // normalised before m_lock is taken
  for (const SIP::Uri* uri : fresh) freshKeys.add(normalize(*uri));
  for (const SIP::Uri* uri : again) againKeys.add(normalize(*uri));

  int addedPolling = 0, sizeBefore = 0, sizeAfter = 0;
  {
    SAL::MutexLock lock(m_lock);
    sizeBefore = m_PollQueueX.size();
    for (const SAL::Array<const SIP::Uri*>* list : {&fresh, &again}) {
      for (int i = 0; i < list->size(); ++i) {
        const SIP::Uri& uri = *(*list)[i];
        const SIP::Uri& key = (list == &fresh ? freshKeys : againKeys)[i];
        // Contacts with an open question or a place in the queue are passed over, so nobody is
        // asked twice and explicit requests keep their position.
        if (!isQueryableUri(uri) || isOwnUri(uri) || m_PendingRequests.contains(key) || m_PollQueueZ.contains(key))
          continue;
        // Marked as background polls and added at the tail, behind explicit requests.
        addPollRequestLocked(uri, key, 0, false);
        addedPolling += 1;
      }
    }
    sizeAfter = m_PollQueueX.size();
  }
  SAL_LOG_DEBUG(getCapsLog, "%s(): Retrieved %d contacts from provider", "reloadContactListAsync", uris.size());
  SAL_LOG_DEBUG(getCapsLog, "%s(): newUris.size():%d", "reloadContactListAsync", int(fresh.size()));
  SAL_LOG_DEBUG(getCapsLog, "%s(): repollUris.size():%d", "reloadContactListAsync", int(again.size()));
  SAL_LOG_DEBUG(getCapsLog, "%s(): added:%d removed:%d modified:%d", "reloadContactListAsync", state.added,
                state.removed, state.modified);
  SAL_LOG_DEBUG(getCapsLog, "%s(): addedPolling:%d pollQueueSizeBefore:%d pollQueueSizeAfter:%d",
                "reloadContactListAsync", addedPolling, sizeBefore, sizeAfter);
  // No cycle was asked for: new contacts just join the queue, without progress calls or a new
  // repoll timer.
  if (reason == 0) {
    if (!isTimerArmed(m_nextEventTimer)) runNextRequest();
  } else {
    int32_t queued = 0;
    int64_t period = 0;
    {
      SAL::MutexLock lock(m_lock);
      queued = m_PollQueueX.size();
      // Set before any query leaves, since the last reply uses it to recognise the end of the
      // cycle.
      if (queued > 0) m_pollInProgress = true;
      period = m_pollingPeriod;
    }
    if (queued > 0) {
      if (reason == 2) provider->onPollStarted(queued);
      SAL_LOG_INFO(getCapsLog, "%s(): Triggering onPollProgress(%d)", "reloadContactListAsync", queued);
      provider->onPollProgress(queued);
    }
    SAL::SmartPtr<ContactSweepImpl> sweep;
    {
      SAL::MutexLock lock(m_lock);
      if (m_sweepFlags & 1) sweep = m_contactSweep;
    }
    if (sweep) {
      // The sweep's results continue the cycle.
      sweep->queueAllContacts();
      sweep->runNextRequest();
    } else {
      runNextRequest();
    }
    // Plans the following cycle. A period of 0 means there is no repeated polling.
    if (period != 0) armTimer(m_nextRepollTimer, uint32_t(std::min<int64_t>(period, UINT32_MAX)));
  }
  SAL::SmartPtr<RcseCapabilitiesListener> listener = getHandler();
  if (!listener) return;
  if (state.added > 0 || state.uids.size() > 0 || state.toDelete.size() > 0) listener->onContactsChanged();
  // For expired contacts the new value is 0 and the old one is what the cache held.
  for (const auto& node : state.dropped) listener->onCapsChanged(node.key, 0, node.value);
  // Old and new are the same here: only the ids of the contact changed, and the listener gets the
  // capabilities along with the notice.
  for (const auto& node : state.changed) listener->onCapsChanged(node.key, node.value, node.value);
}

}  // namespace RCS
