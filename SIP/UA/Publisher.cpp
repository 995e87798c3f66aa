// PUBLISH: publications, refresh, modification, removal, retries.
#include "SIP/UA/Publisher.h"

#include "SAL/Log/LogChannel.h"
#include "SIP/UA/HeaderNumber.h"
#include "SAL/Utils/ConfigurationStore.h"

// Keeps documents published at a server with SIP PUBLISH, holding one publication per target
// address and event. Publish sends a request or, while an earlier one is unanswered, parks it in
// the publication's single waiting slot. Answers, time-outs and timers find their publication
// again through the key rebuilt from the request or the timer name. A success arms the refresh
// timer and sends the waiting request; a failure asks getPublishRetryTime whether and when to try
// again. The publisher's lock guards the map and managers, and each publication's own lock its
// state; requests and listener calls go out with neither held.
SAL_LOG_CHANNEL(getPublisherLog, "sip.ua.publisher")
SAL_LOG_CHANNEL(getPublicationLog, "sip.ua.publication")

using SAL::ConfigurationStore;

namespace SIP {

namespace {

// A timer's full name is one of these, a colon and the publication's key. They must stay free of
// colons, because onTimer splits the name at the first one.
const char kRefreshTimer[] = "PUBLICATION_REFRESH";
const char kRetryTimer[] = "PUBLICATION_RETRY";

// Read from the configuration at each call, so a changed scheme applies from the next decision on.
// It selects the retry schedule, the refresh delay and whether a once-published publication has
// its failure count reset.
bool isVoLTE() {
  return ConfigurationStore::getString("ServiceScheme", "").startsWithNoCase("VoLTE");
}

// Both texts are lowered before the search, so the server's capitalisation does not matter. A null
// response, as after a time-out, matches nothing.
bool reasonContains(const MessagePtr& response, const char* text) {
  if (!response) return false;
  aString reason = response->getReasonPhrase();
  aString needle = text;
  reason.makeLower();
  needle.makeLower();
  return reason.find(needle) >= 0;
}

// The same function builds the key from the publication's target and from a request's To and Event
// headers. Both sides must keep giving the same text, or answers no longer find their publication.
aString keyOf(const Uri& target, const aString& event) {
  aString key = target.getAddress();
  key.append("/");
  key.append(event);
  return key;
}

}  // namespace

// ---- Publication ----------------------------------------------------------------------

Publication::Publication(IdentityPtr identity, const Uri& target, const aString& event, int expires)
    : m_target(target), m_event(event), m_key(keyOf(target, event)) {
  SAL::MutexLock lock(m_lock);
  m_pIdentity = identity;
  // An expiry of -1 asks for the default of 7200 seconds (two hours). Other values are kept as
  // given, including 0, which stands for a removal.
  m_nExpires = expires == -1 ? 7200 : expires;
  m_contentType = "application/pidf+xml";
}

void Publication::setListener(PublicationListener* listener) {
  SAL::MutexLock lock(m_lock);
  m_pListener = listener;
}
SAL::SmartPtr<PublicationListener> Publication::getListener() {
  SAL::MutexLock lock(m_lock);
  return m_pListener;
}
int Publication::getState() {
  SAL::MutexLock lock(m_lock);
  return m_nState;
}
// Reaching PUBLISHED also sets m_bPublished, and leaving that state does not clear it. A refresh
// in flight therefore has state SENDING but still counts as once published, which widens the set
// of failures that are retried.
void Publication::setState(int state) {
  SAL::MutexLock lock(m_lock);
  m_nState = state;
  if (state == PUBLISHED) m_bPublished = true;
}
bool Publication::isPublished() {
  SAL::MutexLock lock(m_lock);
  return m_bPublished;
}
// Read when the refresh timer fires: if set, the publication is dropped instead of refreshed.
bool Publication::isDnr() {
  SAL::MutexLock lock(m_lock);
  return m_bDnr;
}
void Publication::setDnr(bool dnr) {
  SAL::MutexLock lock(m_lock);
  m_bDnr = dnr;
}
aString Publication::getContentType() {
  SAL::MutexLock lock(m_lock);
  return m_contentType;
}
void Publication::setContentType(const aString& type) {
  SAL::MutexLock lock(m_lock);
  m_contentType = type;
}
aString Publication::getETag() {
  SAL::MutexLock lock(m_lock);
  return m_etag;
}
void Publication::setETag(const aString& etag) {
  SAL::MutexLock lock(m_lock);
  m_etag = etag;
}
Uri Publication::getFromUri() {
  SAL::MutexLock lock(m_lock);
  return m_fromUri;
}
void Publication::setFromUri(const Uri& uri) {
  SAL::MutexLock lock(m_lock);
  m_fromUri = uri;
}
Publication::IdentityPtr Publication::getIdentity() {
  SAL::MutexLock lock(m_lock);
  return m_pIdentity;
}
void Publication::setIdentity(IdentityPtr identity) {
  SAL::MutexLock lock(m_lock);
  m_pIdentity = identity;
}
int Publication::getExpires() {
  SAL::MutexLock lock(m_lock);
  return m_nExpires;
}
void Publication::setExpires(int expires) {
  SAL::MutexLock lock(m_lock);
  m_nExpires = expires;
}
// The document that retries, and the full republication after a 412, send again. Bodiless requests
// sent under an entity tag leave it unchanged.
aString Publication::getBody() {
  SAL::MutexLock lock(m_lock);
  return m_body;
}
int Publication::getFailCount() {
  SAL::MutexLock lock(m_lock);
  return m_nFailCount;
}
bool Publication::isOutstanding() {
  SAL::MutexLock lock(m_lock);
  return m_bOutstanding;
}

// Gives the seconds until the next attempt, -1 to give up, or -2 to wait for a new registration.
// It reads the failure count but does not change it, so callers count the failure first. A null
// response (time-out or failed send) has status 0 and follows the plain schedule.
int Publication::getPublishRetryTime(const MessagePtr& response) {
  const int failCount = getFailCount();
  const int status = response ? response->getStatusCode() : 0;
  const char* reason = response ? response->getReasonPhrase().c_str() : "";
  // Outside VoLTE the interval is constant: failures 1 to 3 each wait Publish.RetryTime (15
  // seconds by default), and the fourth gives up.
  if (!isVoLTE()) {
    if (failCount > 3) {
      SAL_LOG_INFO(getPublicationLog, "%s(): Fail count %d, will not retry", "getPublishRetryTime", failCount);
      return -1;
    }
    const int delay = ConfigurationStore::getInt("Publish.RetryTime", 15);
    SAL_LOG_INFO(getPublicationLog, "%s(): Fail count %d, next retry in %d", "getPublishRetryTime", failCount, delay);
    return delay;
  }
  // Tested before the schedule below, so this refusal can recur far beyond six times: failures up
  // to 100 give -2, the 101st gives -1.
  if (status == 403 && reasonContains(response, "Not Registered")) {
    SAL_LOG_WARN(getPublicationLog, "%s(): Fail count %d with %d %s, waiting for re-registration",
                 "getPublishRetryTime", failCount, status, reason);
    if (failCount <= 100) return -2;
    SAL_LOG_ERROR(getPublicationLog,
                  "%s(): Client has re-registered %d > %d times to solve this scenario, no longer re-registering",
                  "getPublishRetryTime", failCount, 100);
    return -1;
  }
  // The base doubles from failure to failure. With 60 the waits are 60, 120, 240 and 480 seconds
  // for failures 1 to 4, then by default 21600 (six hours) for the fifth, and the sixth gives up.
  // A nonzero Publish.TestFail shortens the first four to 5, 10, 20 and 40.
  const int base = ConfigurationStore::getInt("Publish.TestFail", 0) != 0 ? 5 : 60;
  int delay;
  switch (failCount) {
    case 0:
      SAL_LOG_WARN(getPublicationLog, "%s(): Fail count 0", "getPublishRetryTime");
      delay = base;
      break;
    case 1: delay = base; break;
    case 2: delay = 2 * base; break;
    case 3: delay = 4 * base; break;
    case 4:
      // This refusal is retried like others for the first three failures and ends the attempts at
      // the fourth, in place of the 480-second wait.
      if (status == 403 && reasonContains(response, "Not Authorized For Presence")) {
        SAL_LOG_WARN(getPublicationLog, "%s(): Fail count %d with %d %s, not retrying again", "getPublishRetryTime",
                     failCount, status, reason);
        return -1;
      }
      delay = 8 * base;
      break;
    case 5: delay = ConfigurationStore::getInt("Publish.RetryTime", 21600); break;
    case 6:
      SAL_LOG_INFO(getPublicationLog, "%s(): Fail count %d, will not retry", "getPublishRetryTime", failCount);
      return -1;
    default: delay = 0; break;
  }
  SAL_LOG_INFO(getPublicationLog, "%s(): Fail count %d, next retry in %d", "getPublishRetryTime", failCount, delay);
  return delay;
}

// ---- Publisher ---------------------------------------------------------------------------

Publisher::Publisher(SIPStack* stack) {
  // With a null stack the managers stay unset, and publishBody then returns false without building
  // a request.
  SAL::MutexLock lock(m_lock);
  m_pStack = stack;
  if (stack) {
    m_pTransactionManager = stack->getTransactionManager();
    m_pTimerManager = stack->getTimerManager();
  }
}

Publisher::~Publisher() {
  SAL_LOG_DEBUG(getPublisherLog, "~Publisher()");
  quit();
}

SAL::SmartPtr<Publisher> Publisher::create(SIPStack* stack) {
  SAL::SmartPtr<Publisher> publisher;
  publisher.attach(new Publisher(stack));
  return publisher;
}

void Publisher::setListener(PublicationListener* listener) {
  SAL::MutexLock lock(m_lock);
  m_pListener = listener;
}

SAL::SmartPtr<PublicationListener> Publisher::getListener() {
  SAL::MutexLock lock(m_lock);
  return m_pListener;
}

// The flag is read when a failure arrives, so it also affects requests already in flight. The
// answers 412, 400 and 423 have their own recovery, which runs before this flag is looked at.
void Publisher::setRetry(bool retry) {
  SAL::MutexLock lock(m_lock);
  m_bRetry = retry;
}

// An existing publication is reused and takes over the new identity and expiry, so its tag and
// state survive. Without create, an unknown key gives null. Lookup and insertion share one lock,
// so two threads cannot store two publications for one key. The publication's lock is taken inside
// the publisher's here; taking them in the opposite order elsewhere could deadlock.
Publisher::PublicationPtr Publisher::getPublication(IdentityPtr identity, const Uri& target, const aString& event,
                                                    int expires, bool create) {
  SAL::MutexLock lock(m_lock);
  PublicationPtr publication;
  const aString key = keyOf(target, event);
  if (m_publications.lookup(key, publication)) {
    publication->setIdentity(identity);
    publication->setExpires(expires == -1 ? 7200 : expires);
    return publication;
  }
  if (!create) return PublicationPtr();
  publication.attach(new Publication(identity, target, event, expires));
  m_publications[key] = publication;
  return publication;
}

Publisher::PublicationPtr Publisher::findByKey(const aString& key) {
  SAL::MutexLock lock(m_lock);
  PublicationPtr publication;
  m_publications.lookup(key, publication);
  return publication;
}

// Transaction callbacks bring just the request, so the key is rebuilt from its To and Event
// headers. The result is null for a missing or unreadable To and for a publication that has left
// the map meanwhile.
Publisher::PublicationPtr Publisher::findForRequest(const MessagePtr& request) {
  if (!request || !request->hasHeader("To")) return PublicationPtr();
  Uri to;
  if (!to.parseAddress(request->getHeader("To"))) return PublicationPtr();
  const aString event = request->hasHeader("Event") ? request->getHeader("Event") : aString();
  return findByKey(keyOf(to, event));
}

// The pointer is compared as well as the key, so that a newer publication stored under the same
// key is not removed on behalf of an old one.
void Publisher::removeFromMap(const PublicationPtr& publication) {
  if (!publication) return;
  SAL::MutexLock lock(m_lock);
  PublicationPtr stored;
  if (m_publications.lookup(publication->getKey(), stored) && stored.get() == publication.get())
    m_publications.removeKey(publication->getKey());
}

// The name carries the key rather than a pointer, so a timer that fires after its publication has
// left the map simply finds nothing. Cancelling the same name first makes a new delay replace the
// old one instead of adding a second timer.
void Publisher::setTimer(const char* name, const PublicationPtr& publication, int seconds) {
  SAL::SmartPtr<SAL::TimerManager> timers;
  {
    SAL::MutexLock lock(m_lock);
    timers = m_pTimerManager;
  }
  if (!timers) return;
  const aString timerName =
      aString::formatted("%s:%s", name, publication ? publication->getKey().c_str() : "null");
  SAL_LOG_DEBUG(getPublisherLog, "%s(): Setting timer %s for %d seconds", "setTimer", timerName.c_str(), seconds);
  timers->cancelTimer(nullptr, timerName.c_str());
  timers->setTimer(SAL::timerMilliseconds(seconds), this, nullptr, timerName.c_str());
}

// Must build the name exactly as setTimer does, since the name is what identifies the timer.
void Publisher::removeTimer(const char* name, const PublicationPtr& publication) {
  SAL::SmartPtr<SAL::TimerManager> timers;
  {
    SAL::MutexLock lock(m_lock);
    timers = m_pTimerManager;
  }
  if (!timers) return;
  const aString timerName =
      aString::formatted("%s:%s", name, publication ? publication->getKey().c_str() : "null");
  SAL_LOG_DEBUG(getPublisherLog, "removeTimer(): Removing %s timer", timerName.c_str());
  timers->cancelTimer(nullptr, timerName.c_str());
}

// Builds the request without a body: with a tag it refreshes, or removes when the expiry is 0;
// without one it starts a new publication. Expiry and tag are read now, so callers must set them
// beforehand. The result is null for a null publication or after quit has released the stack.
MessagePtr Publisher::createPublish(PublicationPtr publication) {
  SAL::SmartPtr<SIPStack> stack;
  {
    SAL::MutexLock lock(m_lock);
    stack = m_pStack;
  }
  if (!stack || !publication) return MessagePtr(nullptr);
  Uri target(publication->getTarget());
  target.setDisplayName(aString());
  const Uri from = publication->getFromUri();
  IdentityPtr identity = publication->getIdentity();
  // A valid From URI set on the publication is passed on as the sender; otherwise the request is
  // created from the identity alone.
  MessagePtr request =
      from.isValid()
          ? stack->createRequest(identity, from, Method::PUBLISH, 1, target, nullptr, nullptr, nullptr)
          : stack->createRequest(identity, Method::PUBLISH, 1, target, nullptr, nullptr, nullptr);
  if (!request) return request;
  request->setHeader("Event", publication->getEvent());
  request->setHeader("Expires", aString::formatted("%d", publication->getExpires()));
  request->setHeader("Content-Type", publication->getContentType());
  // The tag comes from the publication stored in the map, which is the one the answers update, and
  // not from the object passed in. If none is stored, the request goes out as a first publication.
  PublicationPtr stored = findByKey(publication->getKey());
  const aString etag = stored ? stored->getETag() : aString();
  if (!etag.isEmpty()) {
    SAL_LOG_DEBUG(getPublisherLog, "createPublish(): Using tag '%s'", etag.c_str());
    request->setHeader("SIP-If-Match", etag);
  } else {
    SAL_LOG_DEBUG(getPublisherLog, "createPublish(): No tag");
  }
  return request;
}

MessagePtr Publisher::createPublishWithBody(PublicationPtr publication, const aString& body) {
  MessagePtr request = createPublish(publication);
  if (request) request->SimpleMessage::setBody(body, true);
  return request;
}

bool Publisher::publishBody(PublicationPtr publication, const aString& body) {
  bool ready;
  {
    SAL::MutexLock lock(m_lock);
    ready = m_pStack && m_pTimerManager;
  }
  if (!ready) return false;
  return Publish(publication, createPublishWithBody(publication, body));
}

// True means the document is current or has been handed on, not that a request was sent. Example:
// with A on its way and B waiting, a call with B sends nothing, while a call with A differs from B
// and takes its place in the waiting slot.
bool Publisher::PublishIfNewer(PublicationPtr publication, const aString& body) {
  if (!publication) return false;
  PublicationPtr stored = findByKey(publication->getKey());
  aString newest;
  if (stored) {
    // A document waiting behind the outstanding PUBLISH is the one the
    // server ends with: a body equal to the one on its way must still replace
    // it. A waiting refresh keeps the document on its way, and a waiting
    // removal is compared as before.
    SAL::MutexLock lock(stored->m_lock);
    newest = stored->m_bPending && stored->m_nPendingExpires != 0 && !stored->m_pendingBody.isEmpty()
                 ? stored->m_pendingBody
                 : stored->m_body;
  }
  if (stored && newest == body) {
    SAL_LOG_INFO(getPublisherLog, "%s(): Previous PUBLISH has an identical body - not issuing a new one",
                 "PublishIfNewer");
    return true;
  }
  return publishBody(publication, body);
}

// True means sent or parked. False does not rule out a later attempt, because a failed send may
// have armed the retry timer.
bool Publisher::Publish(PublicationPtr publication, MessagePtr request) {
  if (!request || !publication) {
    SAL_LOG_WARN(getPublisherLog, "Publish(): Null message");
    return false;
  }
  SAL_LOG_INFO(getPublisherLog, "%s(): %s / %s", "Publish", publication->getTarget().getAddress().c_str(),
               publication->getKey().c_str());
  SAL::SmartPtr<TransactionManager> manager;
  {
    SAL::MutexLock lock(m_lock);
    manager = m_pTransactionManager;
    PublicationPtr stored;
    // A publication not yet in the map is added. If another object is stored under the key, work
    // continues on that one, since the answer will be matched to it.
    if (!m_publications.lookup(publication->getKey(), stored)) {
      m_publications[publication->getKey()] = publication;
    } else {
      publication = stored;
    }
  }
  const int requestExpires = leadingHeaderNumber(request, "Expires");
  {
    SAL::MutexLock lock(publication->m_lock);
    if (publication->m_bOutstanding) {
      SAL_LOG_DEBUG(getPublisherLog,
                    "Publish() still waiting for response from last publish, this request will be pending");
      // An un-publication (Expires 0) waits as well: the answer on its way
      // may publish the document, which then has to be removed with the tag
      // that answer gives.
      if (requestExpires >= 0 || publication->m_nExpires != 0) {
        // A refresh (no body) leaves a waiting document in place: sent in
        // its stead, it would drop that document. An un-publication has no
        // body.
        const aString& body = request->getWireBody();
        // Example: document B waits and a refresh arrives; its body is empty, so B stays and just
        // the expiry below is renewed. If a removal arrives instead, its Expires of 0 replaces B
        // with the empty body.
        if (!body.isEmpty() || !publication->m_bPending || requestExpires == 0) publication->m_pendingBody = body;
        publication->m_bPending = true;
        publication->m_nPendingExpires = requestExpires < 0 ? publication->m_nExpires : requestExpires;
      }
      return true;
    }
    publication->m_nState = Publication::SENDING;
    // With a tag, an empty body means a refresh or a removal, so the known document is kept for a
    // later full republication. Without a tag the request's body is the whole content and replaces
    // it.
    if (publication->m_etag.isEmpty() || !request->getWireBody().isEmpty())
      publication->m_body = request->getWireBody();
    // Set before the send and under the lock: a second Publish must be parked from here on, and an
    // answer arriving before send returns must find the flag in place to clear it.
    publication->m_bOutstanding = true;
  }
  // This request takes the place of any scheduled refresh or retry; its own answer or failure arms
  // the next timer.
  removeTimer(kRefreshTimer, publication);
  removeTimer(kRetryTimer, publication);
  int error = 0;
  if (manager && manager->send(request, this, &error)) return true;

  int delay = -1;
  {
    SAL::MutexLock lock(publication->m_lock);
    publication->m_bOutstanding = false;
    // A removal that cannot be sent is not retried: no failure is counted and no timer is set.
    if (publication->m_nExpires == 0) return true;
    // For this error no failure is counted and no timer is armed. A once-published publication is
    // marked REPUBLISH, for which refreshPublications later sends the whole document rather than a
    // bare refresh.
    if (error == 2) {
      if (publication->m_bPublished) publication->m_nState = Publication::REPUBLISH;
      return false;
    }
    ++publication->m_nFailCount;
  }
  delay = publication->getPublishRetryTime(MessagePtr(nullptr));
  if (delay > 0) setTimer(kRetryTimer, publication, delay);
  return false;
}

// The expiry is set to 0 first because createPublish copies it into the Expires header, which is
// what makes the request a removal. Behind an unanswered PUBLISH the removal waits and goes out
// with the tag from that answer.
void Publisher::Unpublish(PublicationPtr publication) {
  SAL_LOG_INFO(getPublisherLog, "Unpublish(): %s / %s",
               publication ? publication->getTarget().getAddress().c_str() : "null",
               publication ? publication->getKey().c_str() : "null");
  if (!publication) return;
  publication->setExpires(0);
  Publish(publication, createPublishWithBody(publication, aString()));
}

// A null identity selects all publications; otherwise those whose identity has the same URI
// address, and publications without an identity are passed over. The map is copied first, because
// Publish takes the publisher's lock itself and may change the map.
void Publisher::UnpublishAll(IdentityPtr identity) {
  SAL::Array<PublicationPtr> all;
  {
    SAL::MutexLock lock(m_lock);
    for (auto* pos = m_publications.getStartPosition(); pos; pos = m_publications.getNext(pos)) all.add(pos->value);
  }
  for (int i = 0; i < all.size(); ++i) {
    IdentityPtr owner = all[i]->getIdentity();
    if (identity && (!owner || owner->getIdentityUri().getAddress() != identity->getIdentityUri().getAddress()))
      continue;
    Unpublish(all[i]);
  }
}

bool Publisher::republish(PublicationPtr publication) { return Publish(publication, createPublish(publication)); }

// Counts by current state, so a publication whose refresh is still unanswered is in SENDING and is
// left out.
int Publisher::countPublished() {
  SAL::MutexLock lock(m_lock);
  int count = 0;
  for (auto* pos = m_publications.getStartPosition(); pos; pos = m_publications.getNext(pos))
    count += pos->value->getState() == Publication::PUBLISHED;
  return count;
}

void Publisher::refreshPublications() {
  SAL::Array<PublicationPtr> all;
  {
    SAL::MutexLock lock(m_lock);
    for (auto* pos = m_publications.getStartPosition(); pos; pos = m_publications.getNext(pos)) all.add(pos->value);
  }
  for (int i = 0; i < all.size(); ++i) {
    const int state = all[i]->getState();
    const bool hasTag = !all[i]->getETag().isEmpty();
    // With a tag a bodiless refresh is enough. Without one, or in state REPUBLISH, the document
    // itself is sent. Publications with an unanswered request get this one parked by Publish.
    if ((state == Publication::SENDING || state == Publication::PUBLISHED) && hasTag)
      Publish(all[i], createPublish(all[i]));
    else if (state == Publication::SENDING || state == Publication::PUBLISHED || state == Publication::REPUBLISH)
      publishBody(all[i], all[i]->getBody());
    else
      SAL_LOG_DEBUG(getPublisherLog, "%s(): Publication state %d not handled for tag %s", "refreshPublications",
                    state, all[i]->getETag().c_str());
  }
}

// Stops scheduled retries while keeping the publications and their refresh timers.
void Publisher::removeRetryTimers() {
  SAL::Array<PublicationPtr> all;
  {
    SAL::MutexLock lock(m_lock);
    for (auto* pos = m_publications.getStartPosition(); pos; pos = m_publications.getNext(pos)) all.add(pos->value);
  }
  for (int i = 0; i < all.size(); ++i) removeTimer(kRetryTimer, all[i]);
}

// Forgets the publication locally without sending a removal, so the server keeps its copy until
// that expires. An answer still on its way then finds no publication and is ignored.
void Publisher::cancelPublish(PublicationPtr publication) {
  if (!publication) {
    SAL_LOG_ERROR(getPublisherLog, "%s(): Publication is null", "cancelPublish");
    return;
  }
  if (!findByKey(publication->getKey())) {
    SAL_LOG_INFO(getPublisherLog, "%s(): Publication %s not found", "cancelPublish", publication->getKey().c_str());
    return;
  }
  SAL_LOG_INFO(getPublisherLog, "%s(): Removing publication %s and cancelling timers", "cancelPublish",
               publication->getKey().c_str());
  removeFromMap(publication);
  removeTimer(kRefreshTimer, publication);
  removeTimer(kRetryTimer, publication);
}

void Publisher::reset() {
  SAL_LOG_INFO(getPublisherLog, "%s(): ", "reset");
  SAL::SmartPtr<TransactionManager> manager;
  SAL::SmartPtr<SAL::TimerManager> timers;
  {
    SAL::MutexLock lock(m_lock);
    m_publications.removeAll();
    manager = m_pTransactionManager;
    timers = m_pTimerManager;
  }
  // The timers and the requests still on their way go with the
  // publications: a new publication stored under the same key would
  // otherwise take their refresh, retry, answer or time-out for its own.
  if (manager) manager->cancelAll(this);
  if (timers) timers->removeAll(this);
}

// Unlike reset, this also gives up the managers and the stack, so nothing can be sent afterwards.
// The references are swapped out under the lock and used after it is released. A second call, such
// as the destructor's, finds them empty.
void Publisher::quit() {
  SAL_LOG_INFO(getPublisherLog, "quit()");
  SAL::SmartPtr<TransactionManager> manager;
  SAL::SmartPtr<SAL::TimerManager> timers;
  {
    SAL::MutexLock lock(m_lock);
    m_publications.removeAll();
    manager.swap(m_pTransactionManager);
    timers.swap(m_pTimerManager);
    m_pStack.clear();
  }
  if (manager) manager->cancelAll(this);
  if (timers) timers->removeAll(this);
}

// The publication's own listener is told first, then the publisher's; if both are the same object
// it is told once. The references are copied beforehand, so no lock is held during the calls.
void Publisher::tellSuccess(PublicationPtr publication, MessagePtr& response, MessagePtr& request) {
  SAL::SmartPtr<PublicationListener> own = publication->getListener();
  SAL::SmartPtr<PublicationListener> wide = getListener();
  if (own) own->onPublishSuccessful(publication, response, request);
  if (wide && wide.get() != own.get()) wide->onPublishSuccessful(publication, response, request);
}

void Publisher::tellFailure(PublicationPtr publication, MessagePtr& response, MessagePtr& request) {
  SAL::SmartPtr<PublicationListener> own = publication->getListener();
  SAL::SmartPtr<PublicationListener> wide = getListener();
  if (own) own->onPublishFailed(publication, response, request);
  if (wide && wide.get() != own.get()) wide->onPublishFailed(publication, response, request);
}

// The state after the listener calls decides. If it is still SENDING, the publication leaves the
// map together with any waiting request; if a listener has changed it, the publication stays and
// its waiting request is sent.
void Publisher::finalFailure(PublicationPtr publication, MessagePtr& response, MessagePtr& request) {
  publication->setState(Publication::SENDING);
  tellFailure(publication, response, request);
  if (publication->getState() == Publication::SENDING)
    removeFromMap(publication);
  else
    DoPendingRequest(publication);
  SAL_LOG_ERROR(getPublisherLog, "onTransactionResponse(): Publish failed");
}

bool Publisher::onTransactionResponse(MessagePtr& response, MessagePtr& request, SAL::SmartPtr<Transaction>&) {
  if (!response) return true;
  PublicationPtr publication = findForRequest(request);
  if (!publication) {
    SAL_LOG_WARN(getPublisherLog, "onTransactionResponse(): Publication not found!");
    return true;
  }
  const int status = response->getStatusCode();
  // A provisional answer leaves the request outstanding, so later ones are still parked.
  if (status < 200) return true;
  bool pending;
  bool published;
  {
    SAL::MutexLock lock(publication->m_lock);
    // Cleared before anything below publishes again; otherwise Publish would take the answered
    // request for one in flight and park the new one.
    publication->m_bOutstanding = false;
    pending = publication->m_bPending;
    published = publication->m_bPublished;
  }
  const bool volte = isVoLTE();

  if (status < 300) {
    // The server's lifetime counts, not the requested one: it is stored for the next request and
    // sets the refresh time.
    const int expires = leadingHeaderNumber(response, "Expires");
    {
      SAL::MutexLock lock(publication->m_lock);
      publication->m_nFailCount = 0;
    }
    if (expires > 0) {
      // The next request must carry the newest tag. An answer without the header leaves the
      // previous one in use.
      if (response->hasHeader("SIP-ETag")) {
        const aString etag = response->getHeader("SIP-ETag");
        SAL_LOG_DEBUG(getPublisherLog, "onTransactionResponse(): Saving new tag '%s'", etag.c_str());
        publication->setETag(etag);
      }
      publication->setState(Publication::PUBLISHED);
      publication->setExpires(expires);
      SAL_LOG_DEBUG(getPublisherLog, "%s(): Expires from network is %d", "onTransactionResponse", expires);
      int delay;
      if (!volte) {
        // Refreshes after 80 percent of the lifetime: 3600 seconds give 2880.
        delay = int(0.8f * float(expires));
      } else {
        // Takes the earlier of 120 seconds before expiry and 90 percent of the lifetime, but at
        // least 30 seconds. For 3600 that is 3240 (against 3480), for 600 it is 480 (against 540),
        // and for 100 the result of -20 is raised to 30.
        delay = expires - 120;
        const int ninety = int(0.9f * float(expires));
        if (ninety < delay) delay = ninety;
        if (delay < 30) {
          SAL_LOG_WARN(getPublisherLog, "%s(): Refresh timer clipped from %d to 30", "onTransactionResponse", delay);
          delay = 30;
        }
      }
      // Armed before the waiting request is sent, because DoPendingRequest removes this timer
      // again when it has something to send. In the opposite order a refresh would stay scheduled
      // beside a request in flight.
      setTimer(kRefreshTimer, publication, delay);
      DoPendingRequest(publication);
    } else {
      // Without a positive lifetime the publication is treated as ended, which is the normal
      // answer to a removal.
      publication->setState(Publication::SENDING);
      removeFromMap(publication);
    }
    SAL_LOG_DEBUG(getPublisherLog, "onTransactionResponse(): Publish successful");
    tellSuccess(publication, response, request);
    return true;
  }
  if (status < 400) {
    SAL_LOG_DEBUG(getPublisherLog, "onTransactionResponse(): Response was not successful nor a failure");
    return true;
  }

  bool skip423 = false;
  if ((status == 412 || status == 400) && !pending) {
    // The server does not accept the tag, so the whole document is published afresh. The tag must
    // be cleared first, or createPublish would send it again. This also prevents a loop: a second
    // such answer finds no tag and goes on as an ordinary failure.
    if (!publication->getETag().isEmpty()) {
      publication->setETag(aString());
      publishBody(publication, publication->getBody());
      return true;
    }
    SAL_LOG_ERROR(getPublisherLog, "%s(): Publish failed with %d without e-tag", "onTransactionResponse", status);
    skip423 = true;
  }
  // The requested lifetime was too short, so the server's minimum is adopted and the document sent
  // again after one second. The failure is counted, and getPublishRetryTime serves here just as a
  // limit: outside VoLTE, starting from no failures, three such answers are retried and the fourth
  // falls through.
  if (!skip423 && status == 423 && leadingHeaderNumber(response, "Min-Expires") > 0) {
    {
      SAL::MutexLock lock(publication->m_lock);
      ++publication->m_nFailCount;
    }
    if (publication->getPublishRetryTime(response) > 0) {
      const int minExpires = leadingHeaderNumber(response, "Min-Expires");
      publication->setExpires(minExpires);
      SAL_LOG_INFO(getPublisherLog, "%s(): Server responded with Min-Expires %d - retrying in 1 second",
                   "onTransactionResponse", minExpires);
      setTimer(kRetryTimer, publication, 1);
      return true;
    }
    SAL_LOG_WARN(getPublisherLog, "%s(): Received 423 response but failed too many times", "onTransactionResponse");
  }
  const char* reason = response->getReasonPhrase().c_str();
  // These two end the publication whatever the retry setting or earlier successes.
  if (status == 413 || status == 404) {
    SAL_LOG_WARN(getPublisherLog, "%s(): Publish failed with %d - this is a permanent failure",
                 "onTransactionResponse", status);
    finalFailure(publication, response, request);
    return true;
  }
  bool retry;
  {
    SAL::MutexLock lock(m_lock);
    retry = m_bRetry;
  }
  // A publication that has never succeeded is retried for 480, 408, 403 and anything from 500 up.
  // Once published, it is retried for the remaining failures as well.
  const bool considered = status == 480 || status == 408 || status == 403 || status >= 500 || published;
  if (!considered || !retry) {
    finalFailure(publication, response, request);
    return true;
  }
  {
    SAL::MutexLock lock(publication->m_lock);
    ++publication->m_nFailCount;
    // Outside VoLTE the count of a once-published publication restarts, so it does not reach the
    // limit and keeps trying at the Publish.RetryTime interval.
    if (publication->m_bPublished && !volte) publication->m_nFailCount = 0;
  }
  const int delay = publication->getPublishRetryTime(response);
  // No retry timer is set, since another attempt before a new registration would be refused again.
  // The publication stays in the map with its failure count, which limits how often this can
  // repeat.
  if (delay == -2) {
    SAL_LOG_WARN(getPublisherLog, "onTransactionResponse(): Publish failed with %d %s - need to re-register", status,
                 reason);
    SAL::SmartPtr<SIPStack> stack;
    {
      SAL::MutexLock lock(m_lock);
      stack = m_pStack;
    }
    if (stack) stack->triggerStackEvent(7);
    return true;
  }
  if (delay >= 0) {
    SAL_LOG_WARN(getPublisherLog, "onTransactionResponse(): Publish failed with %d %s - retrying after %d seconds",
                 status, reason, delay);
    // Without the tag the retry becomes a new publication, which fits the timer's handler: it
    // sends the whole document and not a refresh.
    publication->setETag(aString());
    setTimer(kRetryTimer, publication, delay);
    return true;
  }
  SAL_LOG_WARN(getPublisherLog, "onTransactionResponse(): Publish failed with %d %s - will not retry", status, reason);
  finalFailure(publication, response, request);
  return true;
}

// Handles a request that got no answer, with the same counting as a failed one. With retries off,
// the listeners get a null response and, unlike in finalFailure, the publication stays in the map.
void Publisher::onTransactionTimeout(MessagePtr& request, int state) {
  (void)state;
  if (!request || !request->hasHeader("Call-ID")) return;
  PublicationPtr publication = findForRequest(request);
  if (!publication) return;
  {
    SAL::MutexLock lock(publication->m_lock);
    publication->m_bOutstanding = false;
  }
  bool retry;
  {
    SAL::MutexLock lock(m_lock);
    retry = m_bRetry;
  }
  if (!retry) {
    publication->setState(Publication::SENDING);
    // A request waiting behind the one timed out goes out first, as after
    // an answer: the listeners then see it in flight and do not take this
    // time-out for its answer.
    DoPendingRequest(publication);
    MessagePtr none(nullptr);
    tellFailure(publication, none, request);
    return;
  }
  int failCount;
  {
    SAL::MutexLock lock(publication->m_lock);
    ++publication->m_nFailCount;
    if (publication->m_bPublished && !isVoLTE()) publication->m_nFailCount = 0;
    failCount = publication->m_nFailCount;
  }
  // With no response there is no status to match, so -2 cannot come back here and a negative value
  // means giving up.
  const int delay = publication->getPublishRetryTime(MessagePtr(nullptr));
  if (delay >= 0) {
    SAL_LOG_INFO(getPublisherLog, "%s(): Publish timed out - fail count %d, next retry in %d", "onTransactionTimeout",
                 failCount, delay);
    publication->setETag(aString());
    setTimer(kRetryTimer, publication, delay);
  } else {
    SAL_LOG_INFO(getPublisherLog, "%s(): Publish timed out - fail count %d, will not retry", "onTransactionTimeout",
                 failCount);
  }
}

// Sends the stored document again in a new request built from the publication's current values.
// The result tells whether it could be sent.
bool Publisher::onTransactionRetry(SAL::SmartPtr<Transaction> transaction, MessagePtr& response) {
  (void)response;
  PublicationPtr publication = transaction ? findForRequest(transaction->getRequest()) : PublicationPtr();
  if (!publication) {
    SAL_LOG_WARN(getPublisherLog, "%s(): Publication not found!", "onTransactionRetry");
    return false;
  }
  {
    SAL::MutexLock lock(publication->m_lock);
    publication->m_bPending = false;
    // Needed before publishBody, which would otherwise park the new request behind the one it
    // replaces.
    publication->m_bOutstanding = false;
  }
  return publishBody(publication, publication->getBody());
}

void Publisher::onTimer(uint64_t timerId, void* arg, const aString& timerName) {
  (void)timerId;
  (void)arg;
  SAL_LOG_DEBUG(getPublisherLog, "onTimer(%s)", timerName.c_str());
  const int colon = timerName.find(':');
  if (colon < 0) return;
  const aString base = timerName.left(colon);
  // Everything after the first colon is the key, which may contain colons itself. For a retry
  // timer the colon is at index 17, so the key starts at 18.
  PublicationPtr publication = findByKey(timerName.mid(colon + 1));
  if (base == kRefreshTimer) {
    if (!publication) {
      SAL_LOG_WARN(getPublisherLog, "%s(): Publication not found (REFRESH)", "onTimer");
      return;
    }
    // Dropped without a removal request: the server's copy lapses when its lifetime ends.
    if (publication->isDnr()) {
      SAL_LOG_WARN(getPublisherLog, "Not refreshing, and removing this publication due to dnr=true");
      removeFromMap(publication);
      return;
    }
    Publish(publication, createPublish(publication));
  } else if (base == kRetryTimer) {
    if (!publication) {
      SAL_LOG_WARN(getPublisherLog, "%s(): Publication not found (RETRY)", "onTimer");
      return;
    }
    // A retry sends the full document, unlike the refresh above, which relies on the server still
    // holding it under the tag.
    publishBody(publication, publication->getBody());
  }
}

// Sends the waiting request, if there is one, after the previous one has ended. It sends directly
// instead of through Publish, so the caller must already have cleared the outstanding flag and
// saved any new tag.
void Publisher::DoPendingRequest(PublicationPtr publication) {
  aString body;
  {
    SAL::MutexLock lock(publication->m_lock);
    if (!publication->m_bPending) return;
    // A waiting refresh keeps the document published (as a refresh sent at
    // once does): a later 412 publishes that document in full.
    if (!publication->m_pendingBody.isEmpty() || publication->m_etag.isEmpty())
      publication->m_body = publication->m_pendingBody;
    // The parked request's own expiry replaces the one just taken from the answer. For a waiting
    // removal this puts back the 0, which createPublishWithBody below then writes into the header.
    publication->m_nExpires = publication->m_nPendingExpires;
    publication->m_bPending = false;
    body = publication->m_pendingBody;
    SAL_LOG_DEBUG(getPublisherLog, "DoPendingRequest() sending the popped pending request, (expires=%d)",
                  publication->m_nExpires);
  }
  MessagePtr request = createPublishWithBody(publication, body);
  if (!request) return;
  {
    SAL::MutexLock lock(publication->m_lock);
    publication->m_nState = Publication::SENDING;
    // As in Publish, set before the send so that an early answer finds it and further requests are
    // parked.
    publication->m_bOutstanding = true;
  }
  removeTimer(kRefreshTimer, publication);
  SAL::SmartPtr<TransactionManager> manager;
  {
    SAL::MutexLock lock(m_lock);
    manager = m_pTransactionManager;
  }
  int error = 0;
  if (!manager || !manager->send(request, this, &error)) {
    SAL::MutexLock lock(publication->m_lock);
    // Nothing is in flight after a failed send; left set, the flag would make later calls to
    // Publish wait for an answer that cannot come.
    publication->m_bOutstanding = false;
  }
}

}  // namespace SIP
