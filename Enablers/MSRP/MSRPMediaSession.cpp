// The MSRP media session: the MSRP part of offers and answers, the
// connection role, start, teardown and delayed removal, the transport's
// events and the graveyard of finished transports.
#include "Enablers/MSRP/MSRPMediaSession.h"

#include <cstring>
#include <utility>

#include "Enablers/MSRP/MSRPMediaDialog.h"
#include "Enablers/MSRP/MSRPLog.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/StringUtils.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Types/ContentTypeList.h"
#include "SIP/Types/SipMessage.h"
#include "SIP/UA/MediaSessions/MediaDialog.h"

SAL_LOG_CHANNEL(getLog, "sip.media.msrp")
SAL_LOG_CHANNEL(getGraveyardLog, "sip.media.msrp.graveyard")

#define MSRP_SESSION_LOG(channel, level, ...) MSRP_LOG(channel, level, __VA_ARGS__)

namespace SIP {

namespace {

// onTimer tells the two timers apart by comparing these names with the one it is given, so they
// must stay different from each other.
const char kRemoveMediaTimer[] = "REMOVE_MEDIA_DELAYED";
const char kHangupTimer[] = "HANGUP_DELAYED";

bool equalsNoCase(const aString& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Whether an entry of the accept-types list covers the sought type (the
// accept-type search).
bool containsType(const SAL::List<ContentType>& types, const ContentType& sought) {
  return SAL::findAcceptType(types, sought) != nullptr;
}

// The SIP transaction time-out: 64 x T1.
int32_t transactionTimeoutMs() {
  // With the default T1 of 500 ms the result is 64 x 500 = 32000 ms; a T1 of 1000 gives 64000. A
  // configured transaction time-out replaces the product altogether.
  const int32_t t1 = SAL::ConfigurationStore::getInt("SIP.Transport.T1", 500);
  return SAL::ConfigurationStore::getInt("SIP.Transport.TransactionTimeout", 64 * t1);
}

const char* directionName(int32_t direction) {
  const char* name = SDPMediaDescription::directionToString(direction);
  return name ? name : "none";
}

// The INVITE that opened the dialog (null when there is none yet).
MessagePtr initialInvite(MediaDialog* dialog) {
  // A missing dialog and a dialog without a SIP dialog both give null, so the INVITE checks below
  // must accept a null message, and they do by answering false.
  if (!dialog) return MessagePtr(nullptr);
  DialogPtr sipDialog = dialog->getDialog();
  return sipDialog ? sipDialog->getInitialRequest() : MessagePtr(nullptr);
}

}  // namespace

// ---- graveyard --------------------------------------------------------------------------------

SAL::SmartPtr<TransportGraveyard> TransportGraveyard::create(SAL::TimerManager* timers,
                                                             MSRPMediaSessionTransport* transport, int32_t delayMs) {
  SAL::SmartPtr<TransportGraveyard> graveyard;
  graveyard.attach(new TransportGraveyard(timers, transport, delayMs));
  bool arm = false;
  {
    // The constructor keeps the timer manager only when it got both a manager and a transport, so
    // a set m_timers means there is something to bury. The timer is armed after the lock is
    // released, because quit takes the same lock.
    SAL::MutexLock lock(graveyard->m_lock);
    arm = bool(graveyard->m_timers);
  }
  // Without a running timer nothing would end the wait, so a failed setTimer tears the transport
  // down at once.
  if (arm && !timers->setTimer(uint32_t(delayMs), graveyard.get(), nullptr, graveyard->m_token)) graveyard->quit();
  return graveyard;
}

// Takes the transport over from the session. Clearing the handler here cuts the transport's events
// off from a session that may be gone before the delay ends. With either argument null both
// members stay empty, and create then arms nothing.
TransportGraveyard::TransportGraveyard(SAL::TimerManager* timers, MSRPMediaSessionTransport* transport,
                                       int32_t delayMs)
    : m_token("BURY TRANSPORT") {
  SAL::MutexLock lock(m_lock);
  if (timers && transport) {
    MSRP_SESSION_LOG(getGraveyardLog, SAL::LOG_DEBUG, "%s(): Holding transport for %dms", delayMs);
    m_timers = timers;
    m_transport = transport;
    transport->clearHandler();
  } else {
    MSRP_SESSION_LOG(getGraveyardLog, SAL::LOG_WARN, "%s(): No timer or no transport");
  }
}

TransportGraveyard::~TransportGraveyard() {
  // The timer fired or was cancelled, or never armed: the token is free.
  SAL::SmartPtr<SAL::TimerManager> timers;
  {
    SAL::MutexLock lock(m_lock);
    // The manager is moved out under the lock and cancel is called after it: a cancellation can
    // lead to onTimerCancel and quit, which lock again.
    timers.swap(m_timers);
  }
  if (timers && m_token.isArmed()) timers->cancel(m_token);
}

void TransportGraveyard::onTimer(uint64_t timerId, void* arg, const aString& timerName) {
  (void)timerId, (void)arg, (void)timerName;
  quit();
}

void TransportGraveyard::onTimerCancel(uint64_t timerId, void* arg, const aString& timerName) {
  (void)timerId, (void)arg, (void)timerName;
  quit();
}

// Reached from the timer, from its cancellation and from a failed start. The swap hands the
// transport to the first caller and leaves null for later ones, so teardown runs once, and it runs
// outside the lock.
void TransportGraveyard::quit() {
  MSRP_SESSION_LOG(getGraveyardLog, SAL::LOG_DEBUG, "%s()");
  SAL::SmartPtr<MSRPMediaSessionTransport> transport;
  {
    SAL::MutexLock lock(m_lock);
    transport.swap(m_transport);
  }
  if (transport) transport->teardown();
}

// ---- session ------------------------------------------------------------------------------------

MSRPMediaSession::MSRPMediaSession(MediaDialog* dialog, int32_t mediaIndex)
    : MediaSession(dialog, mediaIndex), m_removeMediaTimer(kRemoveMediaTimer), m_hangupTimer(kHangupTimer) {}

// Covers a session released without quit or teardownMedia: a transport still held is closed here.
// After either of those calls takeTransport returns null and nothing is left to do.
MSRPMediaSession::~MSRPMediaSession() {
  SAL::SmartPtr<MSRPMediaSessionTransport> transport = takeTransport();
  if (transport) {
    transport->clearHandler();
    transport->teardown();
  }
}

aString MSRPMediaSession::getAcceptContact() {
  if (!m_acceptContact.isEmpty()) return m_acceptContact;
  return aString("*;+g.oma.sip-im");
}

SAL::SmartPtr<MSRPHandler> MSRPMediaSession::getMSRPHandler() const {
  SAL::MutexLock lock(m_sessionLock);
  return m_handler;
}

// Returns a counted reference taken under the lock. The caller can go on using the transport even
// if takeTransport empties the member on another thread meanwhile.
SAL::SmartPtr<MSRPMediaSessionTransport> MSRPMediaSession::getTransport() const {
  SAL::MutexLock lock(m_sessionLock);
  return m_transport;
}

// Swaps the reference and nothing more: a transport set earlier is not torn down here. handleOffer
// refuses a new media line while none is set, so this call has to come before the offer is
// handled.
void MSRPMediaSession::setTransport(MSRPMediaSessionTransport* transport) {
  SAL::MutexLock lock(m_sessionLock);
  m_transport = transport;
}

// Ends the session's hold on transport and handler in one step, so that of several teardown paths
// just one gets the transport. The caller has to tear it down or leave it to a graveyard.
SAL::SmartPtr<MSRPMediaSessionTransport> MSRPMediaSession::takeTransport() {
  SAL::SmartPtr<MSRPMediaSessionTransport> transport;
  // Declared before the lock, so it is destroyed after it: should this be the handler's last
  // reference, its destructor runs with m_sessionLock already free.
  SAL::SmartPtr<MSRPHandler> handler;
  SAL::MutexLock lock(m_sessionLock);
  transport.swap(m_transport);
  handler.swap(m_handler);
  return transport;
}

void MSRPMediaSession::setMSRPHandler(MSRPHandler* handler) {
  {
    SAL::MutexLock lock(m_sessionLock);
    m_handler = handler;
  }
  // A handler set after the connection came up would have missed that event, so it is told here.
  // The call is made outside the lock, which lets the handler call back into the session.
  if (!isConnected()) return;
  MSRP_SESSION_LOG(getLog, SAL::LOG_DEBUG, "%s(): connected");
  if (handler) handler->onMSRPConnected(this);
}

bool MSRPMediaSession::isConnected() const {
  SAL::SmartPtr<MSRPMediaSessionTransport> transport = getTransport();
  return transport && transport->isConnected();
}

bool MSRPMediaSession::isTransportReady() const {
  SAL::SmartPtr<MSRPMediaSessionTransport> transport = getTransport();
  return transport && transport->isReady();
}

// A bare "*" in the peer's accept-types counts as accepting CPIM too.
bool MSRPMediaSession::remoteAcceptsCpim() const {
  SAL::MutexLock lock(m_remoteTypesLock);
  return containsType(m_remoteAcceptTypes, ContentType(ContentType::MESSAGE_CPIM)) ||
         containsType(m_remoteAcceptTypes, ContentType("*"));
}

// A copy, because a new offer or answer may swap the lists while the caller is still walking
// through them.
SAL::List<ContentType> MSRPMediaSession::getRemoteAcceptTypes() const {
  SAL::MutexLock lock(m_remoteTypesLock);
  return m_remoteAcceptTypes;
}

SAL::List<ContentType> MSRPMediaSession::getRemoteAcceptWrappedTypes() const {
  SAL::MutexLock lock(m_remoteTypesLock);
  return m_remoteAcceptWrappedTypes;
}

bool MSRPMediaSession::remoteAcceptsWrappedIsComposing() const {
  SAL::MutexLock lock(m_remoteTypesLock);
  return m_bRemoteAcceptsWrappedIsComposing;
}

// The wrapped list starts as a copy of accept-types and accept-wrapped-types is appended to it.
// For example "message/cpim" with wrapped "text/plain" gives a wrapped list of both; without the
// second attribute the two lists are equal.
void MSRPMediaSession::readRemoteTypes(const SDPMediaDescription& remote, bool offer) {
  SAL::List<ContentType> types, wrapped;
  aString text;
  if (remote.getAttribute("accept-types", text)) readTypes(text, types);
  wrapped = types;
  if (remote.getAttribute("accept-wrapped-types", text)) readTypes(text, wrapped);
  const bool wrappedIsComposing = containsType(wrapped, ContentType("*")) ||
                                  containsType(wrapped, ContentType("application/*")) ||
                                  containsType(wrapped, ContentType(ContentType::APPLICATION_IM_ISCOMPOSING_XML));
  // Parsing is done before the lock is taken, so readers see either both old lists or both new
  // ones, and the old contents are freed after the unlock.
  SAL::MutexLock lock(m_remoteTypesLock);
  m_remoteAcceptTypes.swap(types);
  m_remoteAcceptWrappedTypes.swap(wrapped);
  // The is-composing flag follows offers alone: handleAnswer passes false, which renews both lists
  // but leaves the flag as it was.
  if (offer) m_bRemoteAcceptsWrappedIsComposing = wrappedIsComposing;
}

aString MSRPMediaSession::joinTypes(const SAL::List<ContentType>& types) {
  aString out;
  for (SAL::List<ContentType>::Position pos = types.getHeadPosition(); pos;) {
    if (!out.isEmpty()) out += " ";
    out += types.getNext(pos).getText();
  }
  return out;
}

void MSRPMediaSession::readTypes(const aString& text, SAL::List<ContentType>& out) {
  std::string value(text.c_str());
  // Types are stored in lower case, so "Message/CPIM" and "message/cpim" become the same entry.
  for (char& c : value) c = char(tolower(static_cast<unsigned char>(c)));
  size_t pos = 0;
  while (pos < value.size()) {
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    size_t end = pos;
    while (end < value.size() && value[end] != ' ' && value[end] != '\t') ++end;
    // The length check drops the empty piece that blanks at the end of the text would otherwise
    // add. " a/b  c/d " gives the two entries "a/b" and "c/d".
    if (end > pos) out.addTail(ContentType(value.substr(pos, end - pos).c_str()));
    pos = end;
  }
}

// Gives an empty host when the dialog or its stack is gone; callers pass the result on to addToSDP
// without checking it.
SAL::Host MSRPMediaSession::localHost() {
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  SAL::SmartPtr<SIPStack> stack = dialog ? dialog->getStack() : SAL::SmartPtr<SIPStack>();
  return stack ? stack->getLocalAddress() : SAL::Host();
}

// Cancels before setting, so arming an already running timer starts its delay anew instead of
// leaving two timers on one token. Without a dialog or timer manager nothing is armed.
void MSRPMediaSession::armTimer(SAL::TimerToken& token, int32_t delayMs) {
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  SAL::SmartPtr<SAL::TimerManager> timers = dialog ? dialog->getTimerManager() : SAL::SmartPtr<SAL::TimerManager>();
  if (!timers) return;
  timers->cancel(token);
  timers->setTimer(uint32_t(delayMs), this, nullptr, token);
}

// ---- offer and answer ----------------------------------------------------------------------------

int32_t MSRPMediaSession::handleOffer(const SDPMediaDescription& remote) {
  // Held until the return, because the relay's path may be written into the same answer on another
  // thread while it is being built.
  SAL::MutexLock lock(m_sdpLock);
  m_RemoteSDPOffer = remote;
  // An active remote description with a port other than 0 means this line has been negotiated
  // before. It separates a change to a running session from a first offer, and the same port 0
  // means "remove" for the one and "nothing to update" for the other.
  const bool inUse = m_RemoteSDPActive.getPort() != 0;
  if (remote.getPort() == 0) {
    if (!inUse) return MEDIA_OFFER_UPDATE_NOT_ACCEPTABLE;
    m_LocalSDPAnswer = remote;
    m_LocalSDPAnswer.setPort(0);
    return MEDIA_OFFER_REMOVE;
  }
  if (inUse) {
    m_LocalSDPAnswer = m_LocalSDPOffer;
    return MEDIA_OFFER_NO_CHANGE;
  }
  if (m_nState == STATE_NONE) setState(STATE_NEW);

  const int32_t direction = remote.getDirection();
  aString disposition, transferId, selector;
  remote.getAttribute("file-disposition", disposition);
  remote.getAttribute("file-transfer-id", transferId);
  remote.getAttribute("file-selector", selector);
  // This chain chooses log text only. The three file attributes, the deferred check and the chat
  // warning do not affect the result; the first decision on the direction is the test after it.
  if (!disposition.isEmpty() || !transferId.isEmpty() || !selector.isEmpty()) {
    MSRP_SESSION_LOG(getLog, SAL::LOG_INFO,
                     "%s: Remote is %s, file-selector='%s', file-disposition='%s', file-transfer-id='%s'",
                     directionName(direction), selector.c_str(), disposition.c_str(), transferId.c_str());
  } else if (direction == SDP_DIRECTION_SENDONLY) {
    if (isDeferredInvite(getMediaDialog().get()) || hasSipImAcceptContact(initialInvite(getMediaDialog().get())))
      MSRP_SESSION_LOG(getLog, SAL::LOG_INFO, "%s(): Receiving deferred messages");
    else
      SAL_LOG_INFO(getLog, "getLocalSDP(): sendonly attribute found, assuming IM Large session");
  } else if (direction != SDP_DIRECTION_SENDRECV) {
    MSRP_SESSION_LOG(getLog, SAL::LOG_WARN, "%s: Chat session is %s, expected sendrecv", directionName(direction));
  }
  // A direction outside these three, such as inactive, ends the handling here, before the peer's
  // types are stored or the transport is touched.
  if (direction != SDP_DIRECTION_SENDRECV && direction != SDP_DIRECTION_SENDONLY &&
      direction != SDP_DIRECTION_RECVONLY) {
    SAL_LOG_WARN(getLog, "getLocalSDP(): Remote SDP offer does not include sendrecv, sendonly, or recvonly attribute");
    return MEDIA_OFFER_ADD_NOT_ACCEPTABLE;
  }

  readRemoteTypes(remote, true);
  aString text;

  m_LocalSDPAnswer.setAttribute("accept-types", joinTypes(m_localAcceptTypes).c_str());
  if (!m_localAcceptWrappedTypes.isEmpty())
    m_LocalSDPAnswer.setAttribute("accept-wrapped-types", joinTypes(m_localAcceptWrappedTypes).c_str());
  m_LocalSDPAnswer.setMediaType("message");
  m_LocalSDPAnswer.addAnyFormat();

  aString path;
  if (!remote.getAttribute("path", path)) return MEDIA_OFFER_ADD_NOT_ACCEPTABLE;
  SAL::Array<aString> uris;
  SAL::split(path, " ", uris);
  // The last URI of an MSRP path is the peer's own endpoint, those before it are relays. Empty
  // pieces at the end are skipped: if the split yields "R", "P" and "", the index goes from 2 to 1
  // and "P" is checked. A path of blanks ends at -1 and is refused.
  int lastIndex = uris.size() - 1;
  while (lastIndex >= 0 && uris[lastIndex].isEmpty()) --lastIndex;
  if (lastIndex < 0) return MEDIA_OFFER_ADD_NOT_ACCEPTABLE;
  // Parsed as a check and not used further; the transport reads the whole remote description in
  // updateRemote.
  MsrpUri last;
  if (!last.parse(uris[lastIndex]) || !last.isValid()) return MEDIA_OFFER_ADD_NOT_ACCEPTABLE;

  // getTransport takes m_sessionLock while m_sdpLock is held. That is the order to keep: code
  // holding m_sessionLock must not go on to take m_sdpLock, which is why the relay path functions
  // release the first before they write the SDP.
  SAL::SmartPtr<MSRPMediaSessionTransport> transport = getTransport();
  if (!transport) {
    MSRP_SESSION_LOG(getLog, SAL::LOG_WARN, "%s(): No transport - cannot proceed");
    return MEDIA_OFFER_ADD_NOT_ACCEPTABLE;
  }
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  SAL::SmartPtr<SIPStack> stack = dialog ? dialog->getStack() : SAL::SmartPtr<SIPStack>();
  if (dialog) transport->setIdentity(dialog->getIdentity().get());
  // Binds only while there is no local port, so a transport that is already bound keeps its port.
  // The address family follows the stack's local address.
  if (stack && transport->getLocalPort() == 0) {
    const SAL::Host local = stack->getLocalAddress();
    transport->bindLocal(local.getType() == SAL::Host::IPv6 ? 2 : 1, stack.get(), stack->getSocketQueue().get());
  }
  transport->updateRemote(remote);

  aString setup;
  // The role is the opposite of the peer's. An offer with "passive" makes this end connect, and
  // "actpass" leaves the choice to the setting, which by default is active. Without the attribute,
  // or with another value, m_bActiveConnect keeps what it had.
  if (remote.getAttribute("setup", setup)) {
    if (equalsNoCase(setup, "passive")) {
      m_bActiveConnect = true;
    } else if (equalsNoCase(setup, "actpass")) {
      m_bActiveConnect = SAL::ConfigurationStore::getInt("MSRP.PreferActive", 1) != 0;
    } else if (equalsNoCase(setup, "active")) {
      // RFC 4145: the answer to an active end is passive; two active ends
      // would never connect.
      m_bActiveConnect = false;
    }
  }
  // The answer must state the same role that startMedia acts on later, so both read
  // m_bActiveConnect. An "actpass" offer under the default setting is answered with "active", and
  // startMedia then opens the connection.
  m_LocalSDPAnswer.setAttribute("setup", m_bActiveConnect ? "active" : "passive");
  transport->addToSDP(m_LocalSDPAnswer, localHost());
  if (remote.getAttribute("msrp-acm", text)) {
    MSRP_SESSION_LOG(getLog, SAL::LOG_INFO, "%s(): Remote offered msrp-acm, replying the same");
    m_LocalSDPAnswer.setAttribute("msrp-acm");
  }
  return MEDIA_OFFER_ADD_ACCEPTABLE;
}

bool MSRPMediaSession::handleAnswer(const SDPMediaDescription& remote) {
  {
    // The relay's path may complete the offer on the socket thread meanwhile.
    SAL::MutexLock lock(m_sdpLock);
    m_LocalSDPActive = m_LocalSDPOffer;
  }
  m_RemoteSDPActive = remote;
  aString setup;
  // This end connects unless the peer answered "active". An answer of "passive" and one without a
  // setup attribute both give true, which fits the "active" that generateOffer writes by default.
  m_bActiveConnect = !(remote.getAttribute("setup", setup) && equalsNoCase(setup, "active"));
  readRemoteTypes(remote, false);
  updateState();
  return true;
}

// The result is a truth value in an int32_t: 0 when the SDP state allows no offer, 1 when one was
// made. The offer is built from nothing each time and holds no path yet; writeRelayPath, for one,
// adds the transport's part to it.
int32_t MSRPMediaSession::generateOffer(int32_t option) {
  (void)option;
  MSRP_SESSION_LOG(getLog, SAL::LOG_INFO, "%s()");
  SAL::MutexLock lock(m_sdpLock);
  if (m_nState == STATE_NONE) setState(STATE_NEW);
  const int32_t sdpState = getDialogSDPState();
  if (sdpState != MediaDialog::SDPStateNone && sdpState != MediaDialog::SDPStateActive &&
      sdpState != MediaDialog::SDPStateOfferRecvd && sdpState != MediaDialog::SDPStateActiveOfferRecvd) {
    MSRP_SESSION_LOG(getLog, SAL::LOG_ERROR, "%s(): No offer in SDP state %d", sdpState);
    return false;
  }
  m_LocalSDPOffer.clear();
  m_LocalSDPOffer.setMediaType("message");
  m_LocalSDPOffer.setTransport("TCP/MSRP");
  m_LocalSDPOffer.addAnyFormat();
  // A removed session still produces its media line, but with port 0 and no setup attribute. SDP
  // needs the line to stay, since offer and answer match media by position.
  if (m_nState != STATE_REMOVED)
    m_LocalSDPOffer.setAttribute("setup",
                                 SAL::ConfigurationStore::getInt("MSRP.AllowPassive", 0) != 0 ? "actpass" : "active");
  else
    m_LocalSDPOffer.setPort(0);
  if (m_localAcceptTypes.isEmpty())
    MSRP_SESSION_LOG(getLog, SAL::LOG_WARN,
                     "%s(): Not adding an accept-types attribute to SDP because no types are supported");
  else
    m_LocalSDPOffer.setAttribute("accept-types", joinTypes(m_localAcceptTypes).c_str());
  if (!m_localAcceptWrappedTypes.isEmpty())
    m_LocalSDPOffer.setAttribute("accept-wrapped-types", joinTypes(m_localAcceptWrappedTypes).c_str());
  return true;
}

void MSRPMediaSession::removeFromResponse() {
  MSRP_SESSION_LOG(getLog, SAL::LOG_DEBUG, "%s(%s)", getMediaType().c_str());
  // The transport goes first, then the answer's line is turned into a refusal: port 0 and none of
  // the attributes that describe a usable MSRP endpoint. The line itself stays, so the answer has
  // as many lines as the offer.
  teardownMedia();
  {
    SAL::MutexLock lock(m_sdpLock);
    m_LocalSDPAnswer.setPort(0);
    m_LocalSDPAnswer.removeAttribute("path");
    m_LocalSDPAnswer.removeAttribute("accept-types");
    m_LocalSDPAnswer.removeAttribute("accept-wrapped-types");
  }
  MediaSession::removeFromResponse();
}

int32_t MSRPMediaSession::getLocalDirection() {
  // The dialog's state first: it is read outside the SDP lock.
  const bool answering = getDialogSDPState() == MediaDialog::SDPStateOfferRecvd;
  SAL::MutexLock lock(m_sdpLock);
  // While an offer is being answered the active description is not yet the new one, so the
  // direction is read from the answer in the making.
  return answering ? m_LocalSDPAnswer.getDirection() : m_LocalSDPActive.getDirection();
}

int32_t MSRPMediaSession::getRemoteDirection() {
  SAL::MutexLock lock(m_sdpLock);
  return m_RemoteSDPActive.getDirection();
}

// This copy and the ones below are taken under the SDP lock because writeRelayPath may change the
// descriptions meanwhile; a reference would let the caller read a half-written one.
SDPMediaDescription MSRPMediaSession::copyLocalSDPOffer() {
  SAL::MutexLock lock(m_sdpLock);
  return m_LocalSDPOffer;
}

SDPMediaDescription MSRPMediaSession::copyLocalSDPAnswer() {
  SAL::MutexLock lock(m_sdpLock);
  return m_LocalSDPAnswer;
}

SDPMediaDescription MSRPMediaSession::copyLocalSDP() {
  SAL::MutexLock lock(m_sdpLock);
  return getLocalSDP();
}

// Runs the base's step under the SDP lock, so the copy functions see the descriptions from before
// or after it, not in between.
void MSRPMediaSession::acceptDescriptions() {
  SAL::MutexLock lock(m_sdpLock);
  MediaSession::acceptDescriptions();
}

// ---- media ------------------------------------------------------------------------------------------

void MSRPMediaSession::startMedia() {
  MediaSession::startMedia();
  if (m_nState == STATE_REMOVED) return;
  MSRP_SESSION_LOG(getLog, SAL::LOG_INFO, "%s(): m_bActiveConnect=%d", int(m_bActiveConnect));
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  // A media line without its own connection address uses the one given for the whole session
  // description. It has to be filled in before the transport gets the remote description below.
  if (dialog && !m_RemoteSDPActive.getConnection().isSet() && dialog->hasRemoteConnectionAddress()) {
    const aString address = dialog->getRemoteConnectionAddress();
    m_RemoteSDPActive.getConnection().setAddressText(address.c_str());
  }
  SAL::SmartPtr<MSRPMediaSessionTransport> transport = getTransport();
  if (transport) {
    // The active end opens the connection here. A passive end only hands over the remote
    // description and waits for the peer. If the transport is connected already, in either role,
    // no further event would announce it, so onConnection is called directly.
    if (m_bActiveConnect && !transport->isConnected()) {
      transport->startTransport(SAL::Host(), m_RemoteSDPActive);
    } else {
      transport->updateRemote(m_RemoteSDPActive);
      if (transport->isConnected()) onConnection(!m_bActiveConnect);
    }
  }
  if (!getMSRPHandler()) MSRP_SESSION_LOG(getLog, SAL::LOG_WARN, "%s: No msrp handler is set");
}

void MSRPMediaSession::teardownTransport() {
  // This also drops the handler, so a session torn down reports no more events to it.
  SAL::SmartPtr<MSRPMediaSessionTransport> transport = takeTransport();
  {
    // A message held for the relay's path would never go: the path it
    // waited for goes with the transport.
    SAL::MutexLock lock(m_sessionLock);
    m_pendingMessage = MessagePtr(nullptr);
  }
  // removeMediaDelayed has already given the transport to a graveyard that will close it. Dropping
  // the reference is enough; closing it here would cut the delay short.
  if (m_bRemoveDelayed) {
    MSRP_SESSION_LOG(getLog, SAL::LOG_INFO, "%s() Delayed");
    return;
  }
  MSRP_SESSION_LOG(getLog, SAL::LOG_INFO, "%s() Not delayed");
  if (!transport) return;
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  SAL::SmartPtr<SAL::TimerManager> timers = dialog ? dialog->getTimerManager() : SAL::SmartPtr<SAL::TimerManager>();
  // A connected transport stays open for one transaction time-out, 32000 ms by default, before the
  // graveyard closes it. One that never connected, or one without a timer manager to wait with, is
  // closed at once.
  if (timers && transport->isConnected()) {
    TransportGraveyard::create(timers.get(), transport.get(), transactionTimeoutMs());
  } else {
    transport->clearHandler();
    transport->teardown();
  }
}

void MSRPMediaSession::teardownMedia() { teardownTransport(); }

// Starts two delays: the timer removes the media line from the dialog, the graveyard closes the
// transport. The flag is set before either starts, so a teardownTransport in between leaves the
// transport alone. Without timers or a transport nothing is scheduled and the flag stays as it
// was.
void MSRPMediaSession::removeMediaDelayed() {
  MSRP_SESSION_LOG(getLog, SAL::LOG_INFO, "%s()");
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  SAL::SmartPtr<SAL::TimerManager> timers = dialog ? dialog->getTimerManager() : SAL::SmartPtr<SAL::TimerManager>();
  SAL::SmartPtr<MSRPMediaSessionTransport> transport = getTransport();
  if (!timers || !transport) return;
  m_bRemoveDelayed = true;
  timers->cancel(m_removeMediaTimer);
  timers->setTimer(uint32_t(kRemoveMediaDelayMs), this, nullptr, m_removeMediaTimer);
  TransportGraveyard::create(timers.get(), transport.get(), kRemovedTransportDelayMs);
}

void MSRPMediaSession::onTimer(uint64_t timerId, void* arg, const aString& timerName) {
  (void)timerId, (void)arg;
  MSRP_SESSION_LOG(getLog, SAL::LOG_INFO, "%s() %s", timerName.c_str());
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  if (!dialog) return;
  if (m_removeMediaTimer == timerName) {
    removeMediaFromDialog(dialog.get());
  } else if (m_hangupTimer == timerName) {
    dialog->hangUp(503, "MSRP Transport Error", 0);
  }
}

void MSRPMediaSession::removeMediaFromDialog(MediaDialog* dialog) {
  // The MSRP media dialog removes one media; a plain media dialog ends.
  MSRPMediaDialog* msrpDialog = dynamic_cast<MSRPMediaDialog*>(dialog);
  if (msrpDialog)
    msrpDialog->removeMedia(this, true);
  else
    dialog->hangUp(0, nullptr, 0);
}

void MSRPMediaSession::onTransportError(int32_t code) {
  // The hang-up is only scheduled here, so the handler hears of the error while the dialog still
  // exists. A further error restarts the delay. The empty id and message show that the error
  // concerns the connection and not one message.
  armTimer(m_hangupTimer, kHangupDelayMs);
  MSRP_SESSION_LOG(getLog, SAL::LOG_WARN, "%s(%d): hanging up", code);
  m_lastTransportError = code;
  SAL::SmartPtr<MSRPHandler> events = handler();
  if (events) events->onMSRPError(this, aString(), MSRPMessage());
}

// True means the session has kept the message and the caller must not send it; onRelayPathReady
// sends it later. There is a single slot, so a second held message replaces the first.
bool MSRPMediaSession::holdUntilPathKnown(const MessagePtr& message) {
  SAL::SmartPtr<MSRPMediaSessionTransport> transport;
  {
    // Decided under the lock onRelayPathReady takes the held message with,
    // so a path granted meanwhile never leaves the message behind.
    SAL::MutexLock lock(m_sessionLock);
    // Holding needs both: no relay path written into the SDP yet and no transport that is ready. A
    // missing transport counts as not ready.
    if (!m_relayPathInSdp && !(m_transport && m_transport->isReady())) {
      m_pendingMessage = message;
      return true;
    }
    transport = m_transport;
  }
  // The path may have been granted after this message's SDP was made and
  // before now: the message would give the peer a path without the relay,
  // which the relay does not route. The SDP is made again with it.
  const MsrpUri relay = transport ? transport->getRelayPath() : MsrpUri();
  if (relay.isValid() && message && !sdpCarries(message, relay.getUriText())) {
    MSRP_SESSION_LOG(getLog, SAL::LOG_INFO, "%s(): The path came after the SDP was made: made again");
    writeRelayPath(transport.get());
    SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
    if (dialog) rewriteSdp(dialog.get(), message);
  }
  return false;
}

bool MSRPMediaSession::sdpCarries(const MessagePtr& message, const aString& text) {
  SimpleMessage part;
  // In a multipart body only the SDP part is searched, so the same text in another part, such as a
  // CPIM body, is not taken for a path.
  if (!message->getMultipartBoundary().isEmpty() && message->findPart("application/sdp", part))
    return part.getDecodedBody().find(text.c_str()) >= 0;
  return message->getDecodedBody().find(text.c_str()) >= 0;
}

void MSRPMediaSession::writeRelayPath(MSRPMediaSessionTransport* transport) {
  const SAL::Host host = localHost();
  // Both descriptions get the path, since this function does not know whether the message waiting
  // for it is an offer or an answer.
  SAL::MutexLock lock(m_sdpLock);
  transport->addToSDP(m_LocalSDPOffer, host);
  transport->addToSDP(m_LocalSDPAnswer, host);
}

void MSRPMediaSession::rewriteSdp(MediaDialog* dialog, const MessagePtr& message) {
  // An INVITE carries this end's offer, and anything else is treated as a response carrying the
  // answer. If the dialog yields no SDP the message keeps the body it had.
  const bool invite = message->isRequest() && message->getMethod().getCode() == Method::INVITE;
  const aString sdp = invite ? dialog->generateMyOfferedSDP() : dialog->generateSDPResponse();
  if (sdp.isEmpty()) return;
  if (!message->getMultipartBoundary().isEmpty() && message->getPartCount() > 0) {
    // The body keeps its own multipart type (mixed, related) and boundary.
    const aString contentType = message->getHeader("Content-Type");
    // The parts are copied out, the SDP part gets its new body and length, and after the old ones
    // are removed all go back in their former order. The other parts return as they were.
    SAL::Array<SimpleMessage> parts;
    for (int i = 0; i < message->getPartCount(); ++i) {
      SimpleMessage part;
      message->getPart(i, part);
      if (part.getContentType().isType("application/sdp")) {
        part.setBody(sdp, true);
        part.setHeader("Content-Length", aString(sdp.getLength()));
      }
      parts.add(part);
    }
    while (message->getPartCount() > 0) message->removePart(message->getPartCount() - 1);
    for (int i = 0; i < parts.size(); ++i) message->addPart(parts[i]);
    message->setHeader("Content-Type", contentType);
  } else {
    message->setBody(sdp, true);
  }
}

// True means the change was accepted now, false that onRelayPathReady will accept it later. The
// dialog is called after the lock is released, as accepting may lead back into this session.
bool MSRPMediaSession::acceptWhenPathReady() {
  {
    SAL::MutexLock lock(m_sessionLock);
    // A granted path also makes it wait when it is not in the SDP yet: the grant and
    // onRelayPathReady are separate steps, and accepting between them would answer without the
    // relay.
    if (m_transport && !m_relayPathInSdp &&
        (m_transport->awaitsRelayPath() || m_transport->getRelayPath().isValid())) {
      MSRP_SESSION_LOG(getLog, SAL::LOG_INFO, "%s(): Accepting once the relay granted the path");
      m_acceptOnPath = true;
      return false;
    }
  }
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  if (dialog) dialog->acceptPendingChange();
  return true;
}

void MSRPMediaSession::onRelayPathReady(MSRPMediaSessionTransport* source) {
  (void)source;
  SAL::SmartPtr<MSRPMediaSessionTransport> transport = getTransport();
  if (!transport) return;
  // Written before m_relayPathInSdp is set below, so whoever sees the flag also finds the path in
  // the descriptions.
  writeRelayPath(transport.get());
  bool accept = false;
  MessagePtr message(nullptr);
  {
    SAL::MutexLock lock(m_sessionLock);
    // Reads and clears the flag in one step under the lock, so a second path event does not accept
    // again. The held message is taken out the same way and is sent at most once.
    std::swap(accept, m_acceptOnPath);
    m_relayPathInSdp = true;
    message = m_pendingMessage;
    m_pendingMessage = MessagePtr(nullptr);
  }
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  if (accept && dialog) {
    // The acceptance that waited for the path answers with it now.
    dialog->acceptPendingChange();
    return;
  }
  if (!message || !dialog) return;
  rewriteSdp(dialog.get(), message);
  // If the dialog asks holdUntilPathKnown again on this way, the flag set above lets the message
  // pass, and the rewritten SDP already carries the path.
  if (message->isRequest() && message->getMethod().getCode() == Method::INVITE)
    dialog->sendInvite(message);
  else
    dialog->sendDialogResponse(message);
}

void MSRPMediaSession::quit() {
  MSRP_SESSION_LOG(getLog, SAL::LOG_DEBUG, "%s(%p)", static_cast<void*>(this));
  {
    SAL::MutexLock lock(m_sessionLock);
    m_pendingMessage = MessagePtr(nullptr);
  }
  SAL::SmartPtr<MSRPMediaSessionTransport> transport = takeTransport();
  if (transport) {
    // The handler is cleared before the teardown so that closing the transport raises no event in
    // a session that is ending. Unlike teardownTransport, quit uses no graveyard and does not
    // wait.
    transport->clearHandler();
    transport->teardown();
  }
  if (m_removeMediaTimer.isArmed()) {
    SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
    SAL::SmartPtr<SAL::TimerManager> timers = dialog ? dialog->getTimerManager() : SAL::SmartPtr<SAL::TimerManager>();
    if (timers)
      timers->cancel(m_removeMediaTimer);
    else
      MSRP_SESSION_LOG(getLog, SAL::LOG_WARN, "%s(): Remove media timer is set, cannot remove it");
  }
  // The base's detach, without its teardown: a subclass's teardown reports
  // what quit must not.
  releaseHandler();
  detachDialog();
}

// ---- the defaults of the session interface -----------------------------------------------

aString MSRPMediaSession::sendMessage(const SimpleMessage& message, bool wrapInCpim, bool forceReports) {
  (void)message, (void)wrapInCpim, (void)forceReports;
  MSRP_SESSION_LOG(getLog, SAL::LOG_WARN, "%s(): Not implemented");
  return aString();
}

// The base sends nothing and returns an empty string, so a session class that carries CPIM has to
// override it.
aString MSRPMediaSession::sendCpimMessage(const CPIMMessage& cpim, const aString& messageId, aString* transactionId) {
  (void)cpim, (void)messageId, (void)transactionId;
  return aString();
}

void MSRPMediaSession::setIsComposing(bool active) {
  (void)active;
  MSRP_SESSION_LOG(getLog, SAL::LOG_WARN, "%s(): Not implemented");
}

// ---- the kind of an incoming offer, deferred and store-and-forward INVITEs ---------------

aString MSRPMediaSession::getOfferSessionType(const SDPMediaDescription& remote, MediaDialog* dialog) {
  aString value;
  // Checked before the direction, so an offer with a file-selector is a file session whichever way
  // it points. Without one, sendrecv means chat, and sendonly means a large message unless one of
  // the two INVITE checks makes it a chat. Other directions give an empty name.
  if (remote.getAttribute("file-selector", value)) return aString("MSRPFileSession");
  switch (remote.getDirection()) {
    case SDP_DIRECTION_SENDRECV:
      return aString("MSRPChatSession");
    case SDP_DIRECTION_SENDONLY:
      if (isDeferredInvite(dialog)) return aString("MSRPChatSession");
      // A one-way chat session that another party opens (the chat enabler
      // receives it from its asserted identity) is no large message.
      if (hasSipImAcceptContact(initialInvite(dialog))) return aString("MSRPChatSession");
      MSRP_SESSION_LOG(getLog, SAL::LOG_INFO, "%s(): Large mode");
      return aString("MSRPLargeSession");
    default:
      return aString();
  }
}

bool MSRPMediaSession::isDeferredInvite() { return isDeferredInvite(getMediaDialog().get()); }

bool MSRPMediaSession::isStandfwInvite() { return isStandfwInvite(getMediaDialog().get()); }

bool MSRPMediaSession::isDeferredInvite(MediaDialog* dialog) { return isDeferredInvite(initialInvite(dialog)); }

bool MSRPMediaSession::isStandfwInvite(MediaDialog* dialog) { return isStandfwInvite(initialInvite(dialog)); }

bool MSRPMediaSession::isDeferredInvite(const MessagePtr& invite) {
  if (!invite) return false;
  aString deferred;
  SAL::ConfigurationStore::getValue("RCS.DeferredFunctionPai", deferred);
  // By default the user part must equal the name, case aside. With the setting at 0 it need only
  // contain it: "msg-rcse-standfw" matches then, but not by default.
  const bool exact = SAL::ConfigurationStore::getInt("RCS.StandfwExactMatch", 1) != 0;
  const int count = invite->getHeaderCount("P-Asserted-Identity");
  for (int i = 0; i < count; ++i) {
    Uri pai;
    if (!pai.parseAddress(invite->getHeader("P-Asserted-Identity", i))) continue;
    // A configured function URI replaces the name check: on a mismatch the loop moves on to the
    // next identity without looking at the user part.
    if (!deferred.isEmpty()) {
      Uri function;
      if (function.parse(deferred) && function.matches(pai)) {
        MSRP_SESSION_LOG(getLog, SAL::LOG_INFO, "%s(): Invite PAI matches deferred function");
        return true;
      }
      continue;
    }
    const aString& user = pai.getUser();
    const bool match = exact ? equalsNoCase(user, "rcse-standfw") : strcasestr(user.c_str(), "rcse-standfw") != nullptr;
    if (match) {
      MSRP_SESSION_LOG(getLog, SAL::LOG_INFO,
                       "%s(): Invite PAI matches rcse-standfw, assuming it is the deferred function");
      return true;
    }
  }
  return false;
}

bool MSRPMediaSession::hasSipImAcceptContact(const MessagePtr& invite) {
  if (!invite) return false;
  for (int i = 0; i < invite->getHeaderCount("Accept-Contact"); ++i) {
    const aString& value = invite->getHeader("Accept-Contact", i);
    const char* p = value.c_str();
    const char* const end = p + value.getLength();
    // Walks through the parts between semicolons. The bound includes end so that an empty value or
    // last part is still handled; after the last part p becomes end + 1 and the loop stops.
    while (p <= end) {
      const char* stop = static_cast<const char*>(memchr(p, ';', size_t(end - p)));
      if (!stop) stop = end;
      const char* first = p;
      const char* last = stop;
      while (first < last && (*first == ' ' || *first == '\t')) ++first;
      while (last > first && (last[-1] == ' ' || last[-1] == '\t')) --last;
      // Length and bytes must both agree. "*;+g.oma.sip-im;require" matches at its second part,
      // while "+g.oma.sip-im.large" is longer than the 13 characters sought and does not.
      if (size_t(last - first) == strlen("+g.oma.sip-im") && memcmp(first, "+g.oma.sip-im", size_t(last - first)) == 0)
        return true;
      p = stop + 1;
    }
  }
  return false;
}

// Three independent signs are tried in turn and one is enough. The name tested here is the longer
// "msg-rcse-standfw", so an INVITE can match this check without matching isDeferredInvite.
bool MSRPMediaSession::isStandfwInvite(const MessagePtr& invite) {
  if (!invite) return false;
  // The first sign is a Referred-By user that starts with "+", as an international number does,
  // together with a Contact without "isfocus". A conference focus sets that parameter, so a group
  // chat invitation on someone's behalf is not mistaken for a stored message.
  if (invite->getHeaderCount("Referred-By") > 0 && invite->getHeaderCount("Contact") > 0) {
    Uri referredBy, contact;
    if (referredBy.parseAddress(invite->getHeader("Referred-By")) &&
        contact.parseAddress(invite->getHeader("Contact")) && referredBy.getUser().c_str()[0] == '+' &&
        !contact.hasHdrParameter("isfocus")) {
      MSRP_SESSION_LOG(getLog, SAL::LOG_INFO, "%s(): Matched heuristic: INVITE has Referred-By");
      return true;
    }
  }
  const int count = invite->getHeaderCount("P-Asserted-Identity");
  for (int i = 0; i < count; ++i) {
    Uri pai;
    if (pai.parseAddress(invite->getHeader("P-Asserted-Identity", i)) && equalsNoCase(pai.getUser(), "msg-rcse-standfw")) {
      MSRP_SESSION_LOG(getLog, SAL::LOG_INFO, "%s(): Matched heuristic: username is msg-rcse-standfw");
      return true;
    }
  }
  if (invite->getHeaderCount("User-Agent") > 0 && invite->getHeader("User-Agent") == "StoreAndForward") {
    MSRP_SESSION_LOG(getLog, SAL::LOG_INFO, "%s(): Matched heuristic: User-Agent is StoreAndForward");
    return true;
  }
  return false;
}

}  // namespace SIP
