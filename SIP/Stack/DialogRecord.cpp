// The dialog record: tags, route sets, early dialogs of forks, CSeq, state
// and end reason. The record sends nothing and arms no timer.
#include <cstring>
#include <utility>

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Random.h"
#include "SAL/Utils/StringUtils.h"
#include "SIP/Stack/Dialog.h"

// Keeps what one SIP dialog knows between messages and stores live dialogs by Call-ID. create()
// fills a record; a response with a new To tag on an outgoing INVITE gets its own early record,
// and confirmEarlyDialog() folds the chosen one back into the main record. Separate locks cover
// the local URI, the remote side with its route set, and the messages, listener and early dialogs.
// Changes raise a modified flag that flush() checks before handing the record to its storage. The
// in-memory storage swaps or looks up entries under its own lock and releases what it removed
// afterwards.
SAL_LOG_CHANNEL(getDialogInfoLog, "sip.ua.dialoginfo")
SAL_LOG_CHANNEL(getStorageLog, "sip.stack.dialogmanager.memorystorage")

namespace SIP {

using SAL::ConfigurationStore;

namespace {

aString tagOf(const aString& headerValue) { return tagOfAddress(headerValue); }

}  // namespace

// The from and to arguments are the dialog's first request as seen on the wire, so the incoming
// flag decides which one is local. Each is moved exactly once, because the two selections below
// pick opposite arguments.
DialogPtr SIPDialog::create(SAL::SmartPtr<SIPStackIdentity> identity, DialogStorage* storage, bool incoming,
                            const aString& callId, Uri from, Uri to, Uri remoteTarget, int32_t localCSeq,
                            int32_t remoteCSeq, DialogListener* listener, int state) {
  if (!identity) SAL_REPORT("pIdentity");
  DialogPtr dialog;
  dialog.attach(new SIPDialog);
  SIPDialog& d = *dialog;
  {
    SAL::MutexLock lock(d.m_requestLock);
    d.m_identity = identity;
    d.m_listener = listener;
  }
  d.m_pStorage = storage;
  d.m_nIncoming = incoming ? 1 : 0;
  d.m_callId = callId;
  {
    SAL::MutexLock lock(d.m_tagLock);
    d.m_localUri = std::move(incoming ? to : from);
    // An incoming dialog starts without a tag of its own making; ensureLocalTag() can add one
    // later. An outgoing dialog needs its tag from the start, since its first request carries it
    // in From.
    if (!incoming) d.generateLocalTag();
  }
  {
    SAL::MutexLock lock(d.m_remoteLock);
    d.m_remoteUri = std::move(incoming ? from : to);
    d.m_remoteTarget = std::move(remoteTarget);
  }
  d.m_nLocalCSeq = localCSeq;
  d.m_nRemoteCSeq = remoteCSeq;
  d.m_nState = state;
  d.m_nRetransmitInterval = ConfigurationStore::getInt("SIP.Transport.T1", 500);
  d.m_nMinSE = ConfigurationStore::getInt("Session.MinSE", 120);
  // A new record counts as modified, so the first flush() saves it even if nothing changes in
  // between.
  d.m_bModified = true;
  return dialog;
}

SIPDialog::~SIPDialog() {
  // Tokens still armed are dropped silently by their manager.
  m_earlyDialogs.removeAll();
}

// Matches in stages: Call-ID first, then the presence of From and To, then our tag. A null message
// or a failed early stage gives false before any tag is compared.
bool SIPDialog::isDialogMessage(const MessagePtr& message) const {
  if (!message) return false;
  const Message& msg = *message;
  if (msg.getCallID() != m_callId) {
    SAL_LOG_DEBUG(getDialogInfoLog, "isDialogMessage(): Wrong call id %s, expected %s", msg.getCallID().c_str(),
                  m_callId.c_str());
    return false;
  }
  if (!msg.hasFrom() || !msg.hasHeader("To")) {
    SAL_LOG_WARN(getDialogInfoLog, "isDialogMessage(): From or To is missing");
    return false;
  }
  // Our tag sits in From when the peer answers our request and in To when the peer sends a
  // request, so the message kind chooses the header.
  const aString theirs = tagOf(msg.isResponse() ? msg.getFrom() : msg.getHeader("To"));
  const aString ours = getLocalTag();
  // Before a local tag exists there is nothing to compare, so the Call-ID match decides alone.
  if (ours.isEmpty()) return true;
  if (!theirs.isEmpty() && theirs == ours) return true;
  // A wrong or absent tag rejects the message only for an incoming dialog in one of these three
  // states. In other cases control falls through and the Call-ID match is enough.
  if (isIncoming() && (m_nState == dialogNull || m_nState == dialogConfirmed || m_nState == dialogCancelling)) {
    SAL_LOG_DEBUG(getDialogInfoLog, "isDialogMessage(): Local tag mismatch. got '%s' but expected '%s'",
                  theirs.c_str(), ours.c_str());
    return false;
  }
  return true;
}

// Takes no lock itself: create() and ensureLocalTag() call it with m_tagLock already held, and a
// new caller has to do the same.
void SIPDialog::generateLocalTag() {
  static const char kHex[] = "0123456789abcdef";
  SAL::Math::randomizeIfUnseeded();
  // Six hex digits and the terminating zero, giving 16^6 = 16777216 possible tags.
  char tag[7];
  for (int i = 0; i < 6; ++i) tag[i] = kHex[SAL::Math::random() % 16];
  tag[6] = 0;
  m_localUri.setHdrParameter("tag", tag);
}

// The test and the generation share one lock, so two threads cannot both find the tag empty and
// have the second replace the tag the first one set.
void SIPDialog::ensureLocalTag() {
  SAL::MutexLock lock(m_tagLock);
  if (m_localUri.getHdrParameter("tag").isEmpty()) generateLocalTag();
}

aString SIPDialog::getLocalTag() const {
  SAL::MutexLock lock(m_tagLock);
  return m_localUri.getHdrParameter("tag");
}
aString SIPDialog::getRemoteTag() const {
  SAL::MutexLock lock(m_remoteLock);
  return m_remoteUri.getHdrParameter("tag");
}
void SIPDialog::setLocalTag(const aString& tag) {
  SAL::MutexLock lock(m_tagLock);
  m_localUri.setHdrParameter("tag", tag);
}

// Returns a counted pointer taken under the lock, so the caller can use the listener after the
// lock is gone even if setListener() replaces it meanwhile.
SAL::SmartPtr<DialogListener> SIPDialog::getListener() const {
  SAL::MutexLock lock(m_requestLock);
  return m_listener;
}

void SIPDialog::setListener(DialogListener* listener) {
  SAL::SmartPtr<DialogListener> previous;  // released after the lock
  SAL::MutexLock lock(m_requestLock);
  previous = m_listener;
  m_listener = listener;
}

void SIPDialog::setLastFinalResponse(const MessagePtr& response) {
  MessagePtr previous(nullptr);  // released after the lock
  SAL::MutexLock lock(m_requestLock);
  previous = m_lastFinalResponse;
  m_lastFinalResponse = response;
}

// Finds or makes the early dialog for the response's To tag. It returns null for an incoming or
// non-early dialog, for a response without a To tag, and for a dialog not started by INVITE, whose
// remote tag is set directly on this record instead.
DialogPtr SIPDialog::addEarlyDialog(const MessagePtr& response) {
  if (!isOutgoing() || !isEarly() || !response || !response->hasHeader("To")) return nullptr;
  const aString tag = tagOf(response->getHeader("To"));
  if (tag.isEmpty()) return nullptr;
  if (m_method != Method::INVITE) {
    SAL_LOG_DEBUG(getDialogInfoLog, "%s(): Not an INVITE transaction", "addEarlyDialog");
    SAL::MutexLock lock(m_remoteLock);
    m_remoteUri.setHdrParameter("tag", tag);
    return nullptr;
  }
  DialogPtr existing;
  int count = 0;
  {
    SAL::MutexLock lock(m_requestLock);
    m_earlyDialogs.lookup(tag, existing);
    count = int(m_earlyDialogs.size());
  }
  if (existing) {
    SAL_LOG_DEBUG(getDialogInfoLog, "%s(): Early dialog already exists for tag %s, %d total", "addEarlyDialog",
                  tag.c_str(), count);
    return existing;
  }
  const Uri local = getLocalUri();
  // The child gets no storage and no listener: flush() on it only logs a warning, and events have
  // to be reported through the main dialog. CSeq values start from the parent's current ones.
  DialogPtr early = create(getIdentity(), nullptr, false, m_callId, local, getRemoteUri(), getRemoteTarget(),
                           m_nLocalCSeq.load(), m_nRemoteCSeq, nullptr, dialogEarly);
  {
    SAL::MutexLock lock(early->m_tagLock);
    // create() has just generated a fresh tag for this outgoing record. Forks answer the same
    // request, so the tag has to be put back to the one that request carried, or their messages
    // would not match.
    early->m_localUri = local;  // same local tag as the main dialog
  }
  {
    // Fetched before the child's lock is taken, so the parent's and the child's request locks are
    // not held together.
    MessagePtr initial = getInitialRequest();
    SAL::MutexLock lock(early->m_requestLock);
    early->m_initialRequest = initial;
  }
  early->m_initialBranch = m_initialBranch;
  early->m_method = m_method;
  {
    SAL::MutexLock lock(early->m_remoteLock);
    early->m_remoteUri.setHdrParameter("tag", tag);
  }
  {
    SAL::MutexLock lock(m_requestLock);
    m_earlyDialogs.setAt(tag, early);
    count = int(m_earlyDialogs.size());
  }
  SAL_LOG_DEBUG(getDialogInfoLog, "%s(): Created a new early dialog for tag %s, %d total", "addEarlyDialog",
                tag.c_str(), count);
  return early;
}

// With remove set, lookup and removal happen under one lock, so two threads asking for the same
// tag cannot both take the dialog. The caller then holds the reference that the map gave up.
DialogPtr SIPDialog::getEarlyDialog(const aString& toTag, bool remove) {
  if (m_method != Method::INVITE) {
    SAL_LOG_DEBUG(getDialogInfoLog, "%s(): Not an INVITE transaction", "getEarlyDialog");
    return nullptr;
  }
  DialogPtr early;
  {
    SAL::MutexLock lock(m_requestLock);
    if (m_earlyDialogs.lookup(toTag, early) && remove) m_earlyDialogs.removeKey(toTag);
  }
  if (!early) SAL_LOG_DEBUG(getDialogInfoLog, "No early dialog with to-tag %s", toTag.c_str());
  return early;
}

DialogPtr SIPDialog::getEarlyDialog(const MessagePtr& message, bool remove) {
  if (isIncoming()) {
    SAL_LOG_ERROR(getDialogInfoLog, "Not applicable to incoming dialogs");
    return nullptr;
  }
  if (!message || !message->hasHeader("To")) return nullptr;
  const aString tag = tagOf(message->getHeader("To"));
  if (tag.isEmpty()) return nullptr;
  return getEarlyDialog(tag, remove);
}

void SIPDialog::removeEarlyDialog(const aString& toTag) {
  if (m_method != Method::INVITE) return;
  DialogPtr removed;  // released after the lock
  SAL::MutexLock lock(m_requestLock);
  if (m_earlyDialogs.lookup(toTag, removed)) m_earlyDialogs.removeKey(toTag);
}

// Makes the fork that answered the main dialog by copying its remote URI, target, route set and
// CSeq values here. The state is not changed; that is left to the caller.
void SIPDialog::confirmEarlyDialog(const MessagePtr& response) {
  if (isIncoming()) {
    SAL_LOG_ERROR(getDialogInfoLog, "Not applicable to incoming dialogs");
    return;
  }
  // A hang-up on another thread may end the dialog while its 2xx is
  // handled: the 2xx is still acknowledged and taken down in this dialog.
  if (!isEarly() && !isTerminated()) {
    SAL_LOG_ERROR(getDialogInfoLog, "Not applicable to non-early dialogs");
    return;
  }
  DialogPtr early = getEarlyDialog(response, true);
  if (!early) {
    early = addEarlyDialog(response);
    // A 2xx may arrive with a tag that no provisional response showed before. The early dialog is
    // then made just for the copy below and taken out of the map again at once.
    if (early) getEarlyDialog(response, true);
  } else {
    SAL_LOG_DEBUG(getDialogInfoLog, "Copying remote tag, remote contact, and route set from early dialog");
  }
  if (!early) {
    // A dialog that keeps no early dialogs (not INVITE) took the tag
    // directly; one ended before any early dialog was made takes it here.
    const aString tag = response && response->hasHeader("To") ? tagOf(response->getHeader("To")) : aString();
    SAL::MutexLock lock(m_remoteLock);
    // Only an empty remote tag is filled in, so a tag learned earlier is kept.
    if (!tag.isEmpty() && m_remoteUri.getHdrParameter("tag").isEmpty()) m_remoteUri.setHdrParameter("tag", tag);
    return;
  }
  {
    // The values are read through the early dialog's getters before this record's lock is taken,
    // so the two records' locks do not nest.
    SAL::Array<aString> routes = early->getRouteSet();
    Uri remote = early->getRemoteUri();
    SipUri target = early->getRemoteTarget();
    SAL::MutexLock lock(m_remoteLock);
    m_routeSet = routes;
    m_remoteUri = remote;
    m_remoteTarget = target;
  }
  const int32_t earlyCSeq = early->m_nLocalCSeq.load();
  int32_t own = m_nLocalCSeq.load();
  // Raises our CSeq to the early dialog's and never lowers it, even while another thread counts
  // up. With 5 in the early dialog and 3 here the result is 5; with 7 here the loop does not run.
  // A failed exchange reloads own, and the comparison is made again.
  while (earlyCSeq > own && !m_nLocalCSeq.compare_exchange_weak(own, earlyCSeq)) {
  }
  m_nRemoteCSeq = early->m_nRemoteCSeq;
  m_bModified = true;
}

// Puts an extra route at the front when the message went over TCP, so that later requests in the
// dialog start with a TCP hop. Any other transport, or a null message, leaves the routes as they
// are.
void SIPDialog::addForcedTcpRoute(SAL::Array<aString>& routes, const MessagePtr& message, bool outgoing) {
  if (!message) return;
  const TransportUri& endpoint = outgoing ? message->getDestinationAddress() : message->getSourceAddress();
  if (!endpoint.isTcp()) return;
  SipUri candidate;
  endpoint.toUri(candidate);
  candidate.setUriParameter("transport", "tcp");
  const char* key = outgoing ? "Dialog.ForceTcp.UseFirstRouteOut" : "Dialog.ForceTcp.UseFirstRouteIn";
  // With the setting on, which is the default, the new entry is a copy of the first route with its
  // parameters replaced by transport=tcp. The original first route stays in second place. With the
  // setting off, the message's own endpoint is used.
  if (ConfigurationStore::getInt(key, 1) != 0) {
    if (routes.size() > 0) {
      SipUri first(routes[0]);
      first.clearParameters();
      first.setUriParameter("transport", "tcp");
      candidate = first;
    } else {
      if (outgoing) SAL_LOG_WARN(getDialogInfoLog, "No top route, using dest endpoint");
      else SAL_LOG_WARN(getDialogInfoLog, "No top route, using source endpoint");
    }
  }
  candidate.setHdrParameter("fendalsdk", "");
  routes.insertAt(0, candidate.getNameAddrText());
  SAL_LOG_INFO(getDialogInfoLog, "%s(): Adding first route to force traffic over TCP: %s",
               outgoing ? "copyRouteSetFromResponse" : "copyRouteSetFromRequest", routes[0].c_str());
}

int SIPDialog::copyRouteSetFromResponse(const MessagePtr& response) {
  SAL::Array<aString> routes;
  if (response) {
    const int count = response->getHeaderCount("Record-Route");
    SAL_LOG_DEBUG(getDialogInfoLog, "%s(): %d record-routes in response", "copyRouteSetFromResponse", count);
    // The side that sent the request uses the recorded routes in reverse, because each proxy puts
    // its entry on top: headers A, B in the response become the route set B, A.
    for (int i = count - 1; i >= 0; --i) routes.add(response->getHeader("Record-Route", i));
  }
  // The transport is judged by where the initial request was sent, not by the response. Without an
  // initial request no route is added.
  addForcedTcpRoute(routes, getInitialRequest(), true);
  const int size = routes.size();
  {
    SAL::MutexLock lock(m_remoteLock);
    // The list is built completely before the lock is taken and then replaces the old set in one
    // step, so readers see either the old routes or the new ones.
    m_routeSet = std::move(routes);
  }
  m_bModified = true;
  return size;
}

// The called side keeps the recorded order: A, B stays A, B. A null request clears the route set,
// and the returned size includes a forced TCP route if one was added.
int SIPDialog::copyRouteSetFromRequest(const MessagePtr& request) {
  const int count = request ? request->getHeaderCount("Record-Route") : 0;
  SAL_LOG_DEBUG(getDialogInfoLog, "%s(): %d routes", "copyRouteSetFromRequest", count);
  SAL::Array<aString> routes;
  for (int i = 0; i < count; ++i) routes.add(request->getHeader("Record-Route", i));
  addForcedTcpRoute(routes, request, false);
  const int size = routes.size();
  {
    SAL::MutexLock lock(m_remoteLock);
    m_routeSet = std::move(routes);
  }
  m_bModified = true;
  return size;
}

int SIPDialog::addRouteHeaders(MessagePtr& message) const {
  if (!message) return 0;
  const SAL::Array<aString> routes = getRouteSet();
  // Old Route headers go first, so a message that passes here twice ends with one set of routes
  // and not two.
  message->removeHeader("Route");
  for (int i = 0; i < routes.size(); ++i) message->addHeader("Route", routes[i]);
  return routes.size();
}

// The phrase and the reason follow different rules: each non-empty phrase replaces the last, while
// the reason is set once. After LocalCanceled, a call with Failed and a phrase changes the phrase
// and leaves the reason at LocalCanceled.
void SIPDialog::switchEndReason(int reason, const char* phrase) {
  if (phrase && *phrase) {
    {
      SAL::MutexLock lock(m_requestLock);
      m_endReasonPhrase = phrase;
    }
    SAL_LOG_INFO(getDialogInfoLog, "%s(): Reason phrase %s", "switchEndReason", phrase);
  }
  int unknown = ER_Unknown;
  // The exchange succeeds only while the reason is still ER_Unknown, so of two threads ending the
  // dialog together the first one decides.
  if (m_nEndReason.compare_exchange_strong(unknown, reason))
    SAL_LOG_INFO(getDialogInfoLog, "%s(): End reason %d", "switchEndReason", reason);
}

aString SIPDialog::getEndReasonPhrase() const {
  SAL::MutexLock lock(m_requestLock);
  return m_endReasonPhrase;
}

void SIPDialog::setHangUpReason(const aString& value) {
  SAL::MutexLock lock(m_requestLock);
  m_hangUpReason = value;
}

aString SIPDialog::getHangUpReason() const {
  SAL::MutexLock lock(m_requestLock);
  return m_hangUpReason;
}

const char* SIPDialog::endReasonName(int reason) {
  switch (reason) {
    case ER_LocalCanceled: return "LocalCanceled";
    case ER_LocalEnded: return "LocalEnded";
    case ER_RemoteCanceled: return "RemoteCanceled";
    case ER_RemoteEnded: return "RemoteEnded";
    case ER_Rejected: return "Rejected";
    case ER_Failed: return "Failed";
    default: return "Unknown";
  }
}

const char* SIPDialog::stateName(int state) {
  switch (state) {
    case dialogNull: return "null";
    case dialogEarly: return "early";
    case dialogCompleted: return "completed";
    case dialogConfirmed: return "confirmed";
    case dialogCancelling: return "cancelling";
    case dialogTerminated: return "terminated";
    default: return "unknown";
  }
}

// Stores the state unconditionally, backwards too, as the 422 retry needs. Use
// moveStateFromBelow() where another thread may already have moved the dialog further.
void SIPDialog::setState(int state) {
  if (state == m_nState) return;
  m_nState = state;
  m_bModified = true;
}

// Relies on the numeric order of the state values. With state 1, below 3 and to 4, the first
// caller stores 4, gets previous 1 and returns true; a second caller sees 4 and gets false with
// previous 4. This lets exactly one of several racing threads act on such a change.
bool SIPDialog::moveStateFromBelow(int below, int to, int& previous) {
  previous = m_nState.load();
  while (previous < below) {
    if (m_nState.compare_exchange_weak(previous, to)) {
      if (previous != to) m_bModified = true;
      return true;
    }
  }
  return false;
}

void SIPDialog::setRemoteTarget(const Uri& uri) {
  {
    SAL::MutexLock lock(m_remoteLock);
    m_remoteTarget = uri;
  }
  m_bModified = true;
}

int32_t SIPDialog::nextLocalCSeq() {
  // Increment and read are one atomic step, so two threads sending at once get different numbers:
  // from 3, one gets 4 and the other 5.
  const int32_t next = ++m_nLocalCSeq;
  m_bModified = true;
  return next;
}

// Hands back the old request so that its last reference is dropped by the caller and not under the
// lock. A null request clears the pointer but keeps the branch and method, which later checks such
// as the INVITE test in getEarlyDialog() still need.
MessagePtr SIPDialog::setInitialRequest(const MessagePtr& request) {
  MessagePtr previous(nullptr);
  {
    SAL::MutexLock lock(m_requestLock);
    previous = m_initialRequest;
    m_initialRequest = request;
  }
  if (request) {
    m_initialBranch = request->getTopViaBranch();
    m_method = request->getMethod().getCode();
  }
  m_bRequestModified = true;
  m_bModified = true;
  return previous;
}

void SIPDialog::clearReferences() {
  // Let go after the lock: the last references may end messages and the
  // identity, which hold the stack's objects.
  MessagePtr initial(nullptr), lastFinal(nullptr), cancel(nullptr);
  SAL::SmartPtr<SIPStackIdentity> identity;
  SAL::Map<aString, DialogPtr> early{17};
  {
    SAL::MutexLock lock(m_requestLock);
    std::swap(initial, m_initialRequest);
    std::swap(cancel, m_heldCancel);
    identity.swap(m_identity);
    // The stored 2xx and the early dialogs point back at this dialog through
    // their messages: dropped too, so that nothing keeps the record alive.
    std::swap(lastFinal, m_lastFinalResponse);
    m_earlyDialogs.swap(early);
  }
  // Each early dialog holds messages of its own, so it is emptied in the same way, with this
  // record's lock already released.
  for (auto& node : early)
    if (node.value) node.value->clearReferences();
}

// Keeps a CANCEL back until its request has had a provisional response, since SIP does not let it
// go out sooner. False means nothing was stored: the CANCEL is null, has no branch, or its branch
// already had that response.
bool SIPDialog::holdCancel(const MessagePtr& cancel, bool listened) {
  if (!cancel) return false;
  const aString branch = cancel->getTopViaBranch();
  MessagePtr replaced(nullptr);  // let go after the lock
  {
    SAL::MutexLock lock(m_requestLock);
    if (branch.isEmpty() || branch == m_provisionalBranch) return false;
    // One CANCEL is held at a time; a newer one takes the place of the older.
    replaced = m_heldCancel;
    m_heldCancel = cancel;
    m_heldCancelBranch = branch;
    m_heldCancelListened = listened;
  }
  return true;
}

// Ends the wait for a branch. A provisional response returns the held CANCEL for sending;
// otherwise a match is dropped and null comes back, as there is nothing left to cancel.
MessagePtr SIPDialog::releaseHeldCancel(const aString& branch, bool provisional, bool* listened) {
  MessagePtr held(nullptr);
  {
    SAL::MutexLock lock(m_requestLock);
    // Recorded under the same lock as the release, so a holdCancel() for this branch either came
    // before and is found below, or comes after and is refused. No CANCEL can be stored between
    // the two and stay behind.
    if (provisional) m_provisionalBranch = branch;
    if (m_heldCancel && m_heldCancelBranch == branch) {
      std::swap(held, m_heldCancel);
      m_heldCancelBranch.empty();
      if (listened) *listened = m_heldCancelListened;
    }
  }
  if (!provisional) held.clear();
  return held;
}

aString SIPDialog::getHeldCancelBranch() const {
  SAL::MutexLock lock(m_requestLock);
  return m_heldCancel ? m_heldCancelBranch : aString();
}

void SIPDialog::removeRemoteTag() {
  SAL_ASSERT(!(isEarly() && isOutgoing()));
  SAL::MutexLock lock(m_remoteLock);
  m_remoteUri.removeParameter("tag");
}

int32_t SIPDialog::resetRetransmitInterval() {
  m_nRetransmitInterval = ConfigurationStore::getInt("SIP.Transport.T1", 500);
  return m_nRetransmitInterval;
}

// Doubles the wait up to T2. With the defaults, calls after a reset return 1000, 2000, 4000 and
// then 4000 each time.
int32_t SIPDialog::nextRetransmitInterval() {
  const int32_t t2 = ConfigurationStore::getInt("SIP.Transport.T2", 4000);
  m_nRetransmitInterval *= 2;
  if (m_nRetransmitInterval > t2) m_nRetransmitInterval = t2;
  return m_nRetransmitInterval;
}

// Reads every Allow header and each comma-separated name in it, skipping names that are no valid
// method. It only adds, so methods learned from earlier messages stay allowed.
void SIPDialog::parseAllow(const MessagePtr& message) {
  if (!message) return;
  for (int i = 0; i < message->getHeaderCount("Allow"); ++i) {
    SAL::Array<aString> names;
    SAL::split(names, ',', message->getHeader("Allow", i).c_str());
    for (int j = 0; j < names.size(); ++j) {
      aString name = names[j];
      name.trim();
      const Method method(name);
      if (method.isValid()) m_allowedMethods.add(method.getCode());
    }
  }
}

bool SIPDialog::isMethodAllowed(int method) const {
  for (int i = 0; i < m_allowedMethods.size(); ++i)
    if (m_allowedMethods[i] == method) return true;
  return false;
}

void SIPDialog::flush() {
  if (!m_pStorage) {
    SAL_LOG_WARN(getDialogInfoLog, "flush(): Dialog storage is null");
    return;
  }
  if (m_bModified) m_pStorage->saveDialog(this);
}

// ---- in-memory storage ----------------------------------------------------

SAL::SmartPtr<DialogStorage> createMemoryStorage() {
  SAL::SmartPtr<DialogStorage> storage;
  storage.attach(new MemoryDialogStorage);
  return storage;
}

MemoryDialogStorage::~MemoryDialogStorage() { m_dialogs.removeAll(); }

void MemoryDialogStorage::clearAll() {
  SAL::Map<aString, DialogPtr> removed{17};
  {
    SAL::MutexLock lock(m_lock);
    m_dialogs.swap(removed);
  }
  for (auto& node : removed) {
    if (!node.value) continue;
    // Dialogs, messages and early dialogs can refer to each other, so emptying the map alone might
    // not free them. This runs after the map's lock is released, because it takes each dialog's
    // own lock.
    node.value->clearReferences();
    node.value->setListener(nullptr);
  }
  removed.removeAll();
}

// The map already holds the live record, so saving only clears the modified flag. It reports
// success for null as well.
bool MemoryDialogStorage::saveDialog(SIPDialog* dialog) {
  if (dialog) dialog->clearModified();
  return true;
}

// One dialog is kept per Call-ID. A second one replaces the first, which is returned so that the
// caller can deal with it; null means the Call-ID was new.
DialogPtr MemoryDialogStorage::addDialog(DialogPtr dialog) {
  if (!dialog) {
    SAL_LOG_WARN(getStorageLog, "addDialog(): Null dialog");
    return nullptr;
  }
  SAL::MutexLock lock(m_lock);
  DialogPtr previous;
  m_dialogs.lookup(dialog->getCallId(), previous);
  m_dialogs.setAt(dialog->getCallId(), dialog);
  return previous;
}

DialogPtr MemoryDialogStorage::getDialog(const aString& callId) {
  SAL::MutexLock lock(m_lock);
  DialogPtr dialog;
  m_dialogs.lookup(callId, dialog);
  return dialog;
}

bool MemoryDialogStorage::removeDialog(DialogPtr dialog) {
  if (!dialog) {
    SAL_LOG_WARN(getStorageLog, "removeDialog(): Null dialog");
    return false;
  }
  // References are cleared even if the dialog is not in the map, so the call also ends a record
  // that was replaced or never added.
  dialog->clearReferences();
  DialogPtr removed;  // released after the lock
  {
    SAL::MutexLock lock(m_lock);
    // The entry goes only if it is this very object. After addDialog() has put a newer dialog
    // under the same Call-ID, removing the old one leaves the newer in place.
    if (m_dialogs.lookup(dialog->getCallId(), removed) && removed.get() == dialog.get())
      m_dialogs.removeKey(dialog->getCallId());
    else
      removed.clear();
  }
  return true;
}

// Fills out with a snapshot, discarding its earlier content. The caller can walk it without the
// lock while dialogs are added or removed.
void MemoryDialogStorage::getAllDialogs(SAL::Array<DialogPtr>& out) {
  SAL::MutexLock lock(m_lock);
  out.removeAll();
  for (auto& node : m_dialogs) out.add(node.value);
}

}  // namespace SIP
