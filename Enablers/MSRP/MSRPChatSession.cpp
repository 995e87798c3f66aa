// The MSRP chat session: offer and answer of a chat line, sending chat and
// CPIM messages, reassembling and dispatching what arrives, reports and the
// is-composing exchange.
#include "Enablers/MSRP/MSRPChatSession.h"

#include <cinttypes>
#include <cstring>

#include "Enablers/Client/impl/CapabilityManagers.h"
#include "Enablers/MSRP/MSRPDialogManager.h"
#include "Enablers/MSRP/MSRPLog.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Types/Method.h"
#include "SIP/UA/MediaSessions/MediaDialog.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"

SAL_LOG_CHANNEL(getLog, "sip.media.msrp.chat")

#define MSRP_CHAT_LOG(level, ...) MSRP_LOG(getLog, level, __VA_ARGS__)

namespace SIP {

namespace {

const char kIsComposingType[] = "application/im-iscomposing+xml";
const char kCpimType[] = "message/cpim";
const char kImdnType[] = "message/imdn+xml";

bool sameType(const ContentType& type, const char* text) { return type.isType(text); }

// A URI as an address without parameters.
Uri addressOnly(const Uri& uri) {
  Uri out;
  uri.toAddressOnly(out);
  out.setDisplayName(aString());
  return out;
}

}  // namespace

void MSRPChatSession::create(SAL::SmartPtr<MSRPChatSession>& out, MediaDialog* dialog, int32_t offerArgument,
                             int32_t mediaIndex, const Parameters& parameters) {
  // The constructor hands the object to out before generateOffer runs, so the session already has
  // an owner when it passes itself to a new transport.
  new MSRPChatSession(out, dialog, mediaIndex, parameters);
  out->generateOffer(offerArgument);
}

MSRPChatSession::MSRPChatSession(SAL::SmartPtr<MSRPChatSession>& out, MediaDialog* dialog, int32_t mediaIndex,
                                 const Parameters& parameters)
    : MSRPChatSession(dialog, mediaIndex, parameters) {
  out.attach(this);
}

MSRPChatSession::MSRPChatSession(MediaDialog* dialog, int32_t mediaIndex, const Parameters& parameters)
    : MSRPMediaSession(dialog, mediaIndex) {
  // Only the presence of the parameter counts, not its value. It must be set before isGroupSession
  // is asked below.
  m_bGroupParameter = parameters.findNode(aString("GroupChat")) != nullptr;
  m_bReports = SAL::ConfigurationStore::getInt("MSRP.Chat.Report", 0) == 1;
  const bool group = isGroupSession();
  m_localAcceptTypes.addTail(ContentType(kCpimType));
  // One-to-one is-composing documents travel bare, while a group carries them inside CPIM so that
  // each can name its sender. sendIsComposing follows the same split.
  if (!group) m_localAcceptTypes.addTail(ContentType(kIsComposingType));
  m_localAcceptWrappedTypes.addTail(ContentType("text/plain"));
  if (group) {
    m_localAcceptWrappedTypes.addTail(ContentType(kIsComposingType));
    if (SAL::ConfigurationStore::getInt("RCS.GroupChat.Blackbird", 1) != 0) {
      MSRP_CHAT_LOG(SAL::LOG_DEBUG, "%s(): RCS51 behaviour: Adding imdn to GC wrapped types");
      m_localAcceptWrappedTypes.addTail(ContentType(kImdnType));
    } else {
      MSRP_CHAT_LOG(SAL::LOG_DEBUG, "%s(): Hotfixes behaviour: No imdn in GC wrapped types");
    }
  } else {
    m_localAcceptWrappedTypes.addTail(ContentType(kImdnType));
  }
  if (SAL::ConfigurationStore::getInt("Client.FtHttp", 0) != 0)
    m_localAcceptWrappedTypes.addTail(ContentType("application/vnd.gsma.rcs-ft-http+xml"));
  if (SAL::ConfigurationStore::getInt("RCS.GeoPush", 1) != 0)
    m_localAcceptWrappedTypes.addTail(ContentType("application/vnd.gsma.rcspushlocation+xml"));
}

MSRPChatSession::~MSRPChatSession() = default;

// The parameter wins; otherwise the dialog is asked afresh each time, so the answer can change
// during a session while the accepted types stay as the constructor set them.
bool MSRPChatSession::isGroupSession() const {
  if (m_bGroupParameter) return true;
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  return dialog && dialog->isGroupCall();
}

int MSRPChatSession::getPendingSendCount() {
  SAL::MutexLock lock(m_chatLock);
  return m_pendingSends.size();
}

int MSRPChatSession::getIncompleteMessageCount() {
  SAL::MutexLock lock(m_chatLock);
  return int(m_partialContent.size());
}

// ---- offer, answer, start and end ------------------------------------------------------------

aString MSRPChatSession::getFeatureTags(bool forAnswer, int32_t method, int32_t statusCode) {
  (void)forAnswer, (void)statusCode;
  // SUBSCRIBE and REFER carry the basic chat tag alone; for other methods the configuration
  // decides which service tags are added.
  SAL::Array<aString> tags;
  tags.add(aString("+g.oma.sip-im"));
  if (method != Method::SUBSCRIBE && method != Method::REFER) {
    if (SAL::ConfigurationStore::getInt("RCS.Chat.BlackbirdFeatureTag", 1) != 0)
      tags.add(aString("+g.3gpp.iari-ref=\"urn%3Aurn-7%3A3gpp-application.ims.iari.rcse.im\""));
    if (SAL::ConfigurationStore::getInt("Client.FTHTTP", 0) != 0)
      tags.add(aString("+g.3gpp.iari-ref=\"urn%3Aurn-7%3A3gpp-application.ims.iari.rcs.fthttp\""));
    if (SAL::ConfigurationStore::getInt("RCS.GeoPush", 1) != 0)
      tags.add(aString("+g.3gpp.iari-ref=\"urn%3Aurn-7%3A3gpp-application.ims.iari.rcs.geopush\""));
  }
  return aString(";") + RCS::OptionsManagerImpl::combineFeatureTags(tags);
}

int32_t MSRPChatSession::generateOffer(int32_t option) {
  MSRP_CHAT_LOG(SAL::LOG_INFO, "%s()");
  // Held for the whole method, so that handleOffer cannot change the session's descriptions while
  // the offer is being built.
  SAL::MutexLock lock(m_sdpLock);
  if (!MSRPMediaSession::generateOffer(option)) return false;
  // A removed line needs no direction and no transport; what the base class generated is enough.
  if (m_nState == STATE_REMOVED) return true;
  m_LocalSDPOffer.setDirection(SDP_DIRECTION_SENDRECV);
  SAL::SmartPtr<MSRPMediaSessionTransport> transport = getTransport();
  // A transport that already has a local port is kept, so a repeated offer does not replace a
  // connection in use.
  if (transport && transport->getLocalPort() != 0) return true;
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  SAL::SmartPtr<MediaDialogManager> manager = dialog ? dialog->getManager() : SAL::SmartPtr<MediaDialogManager>();
  // The cast gives null for a null manager as well as for one of another kind; the offer then
  // succeeds without a transport.
  MSRPDialogManager* msrpManager = dynamic_cast<MSRPDialogManager*>(manager.get());
  if (msrpManager) {
    transport = msrpManager->createTransport(this);
    if (!transport) return false;
    setTransport(transport.get());
    transport->addToSDP(m_LocalSDPOffer, localHost());
  }
  return true;
}

int32_t MSRPChatSession::handleOffer(const SDPMediaDescription& offer) {
  SAL::MutexLock lock(m_sdpLock);
  const int32_t result = MSRPMediaSession::handleOffer(offer);
  // Any other result goes back unchanged, and the answer's direction is left alone.
  if (result != MEDIA_OFFER_ADD_ACCEPTABLE) return result;
  // The answer mirrors the offer: a peer that only sends is answered with receive-only and the
  // reverse. Other directions are their own mirror and are copied.
  const int32_t direction = offer.getDirection();
  if (direction == SDP_DIRECTION_SENDONLY)
    m_LocalSDPAnswer.setDirection(SDP_DIRECTION_RECVONLY);
  else if (direction == SDP_DIRECTION_RECVONLY)
    m_LocalSDPAnswer.setDirection(SDP_DIRECTION_SENDONLY);
  else
    m_LocalSDPAnswer.setDirection(direction);
  return MEDIA_OFFER_ADD_ACCEPTABLE;
}

void MSRPChatSession::startMedia() {
  MSRPMediaSession::startMedia();
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  if (dialog) MediaSessionTrackerImpl::getInstance()->addSession(dialog.get(), 0);
}

void MSRPChatSession::teardownMedia() {
  // A second teardown at once (a hang-up and the dialog's end) would take
  // the handler away with the transport before the first, which holds the
  // pending sends, reads it: they would never be reported.
  if (!beginTeardown()) {
    MSRP_CHAT_LOG(SAL::LOG_INFO, "%s(): Already being torn down");
    return;
  }
  SAL::List<PendingSend> pending;
  {
    SAL::MutexLock lock(m_chatLock);
    // Emptying the list under the lock means a response that arrives during the teardown finds no
    // entry, so no send is reported both as successful and as failed.
    pending.swap(m_pendingSends);
  }
  MSRP_CHAT_LOG(SAL::LOG_INFO, "%s(): tearing down with %d sends pending response", pending.size());
  removeAllIsComposingTimers();
  // Fetched before the base teardown, which takes the handler away; the local pointer keeps it for
  // the reports below.
  SAL::SmartPtr<MSRPHandler> events = handler();
  MSRPMediaSession::teardownMedia();
  // The handler is called without m_chatLock, so it may call back into the session. Sends are
  // reported in the order they were made.
  while (events && !pending.isEmpty()) {
    const PendingSend entry = pending.removeHead();
    // No response belongs to these sends, so an empty message is passed in its place.
    events->onMSRPError(this, entry.messageId, MSRPMessage());
  }
  // Comes last, so that a concurrent teardown is turned away until all pending sends have been
  // reported.
  endTeardown();
}

void MSRPChatSession::quit() {
  removeAllIsComposingTimers();
  // Timers are removed and their handlers detached before the base class quits, so that no timer
  // calls into a session that is shutting down.
  detachTimerHandlers();
  MSRPMediaSession::quit();
  // This is the base class version, so the sends still pending are not reported to the handler
  // here.
  MSRPMediaSession::teardownMedia();
}

void MSRPChatSession::onConferenceInfo(const ConferenceInfo& info, MessagePtr& notify) {
  (void)notify;
  for (int i = 0; i < info.getUserCount(); ++i) {
    const ConferenceUser* user = info.getUser(i);
    if (!user) continue;
    const aString& status = user->getEndpoint().status;
    // A user who has left sends no idle notice, so the composing state is cleared here. A missing
    // status counts as having left.
    if (status.isEmpty() || status == "disconnected" || status == "disconnecting")
      setRemoteIsComposing(user->entity, false);
  }
}

void MSRPChatSession::setDisplayName(const char* name) {
  SAL::MutexLock lock(m_chatLock);
  m_displayName = name ? name : "";
}

// ---- connection and arriving messages --------------------------------------------------------

void MSRPChatSession::onConnection(bool incoming) {
  if (m_nState != STATE_ACTIVE) {
    MSRP_CHAT_LOG(SAL::LOG_INFO, "%s(): connection received while media wasn't active");
    return;
  }
  SAL::SmartPtr<MSRPMediaSessionTransport> transport = getTransport();
  if (!transport) {
    MSRP_CHAT_LOG(SAL::LOG_WARN, "%s(): Connection is not set");
    return;
  }
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  // In a group call the participant list is asked for once the chat connection stands; its notices
  // come back through onConferenceInfo.
  if (dialog && dialog->isGroupCall()) dialog->sendConferenceInfoSubscribe();
  // The side that opened a direct connection first sends an empty SEND and reports the session as
  // connected only when the 2xx for it reaches onMessage. Incoming and relayed connections are
  // reported at once.
  if (!incoming && transport->getRelayState() == MSRPMediaSessionTransport::RELAY_NONE) {
    // The 200 to the empty SEND may come before the identifier is kept: keep
    // it under the lock the answer's handling takes.
    SAL::MutexLock lock(m_chatLock);
    m_initialSendTransactionId = transport->sendEmptyInitialRequest();
    return;
  }
  SAL::SmartPtr<MSRPHandler> events = handler();
  if (events) events->onMSRPConnected(this);
}

void MSRPChatSession::onMessage(MSRPMessage& message) {
  MSRP_CHAT_LOG(SAL::LOG_DEBUG, "%s");
  SAL::SmartPtr<MSRPMediaSessionTransport> transport = getTransport();
  // May be null. The bookkeeping below still runs then, so that a response removes its pending
  // entry even with nobody to tell.
  SAL::SmartPtr<MSRPHandler> events = handler();

  if (message.isResponse()) {
    const int32_t status = message.getStatusCode();
    // The refused send stays in m_pendingSends and is reported as an error by teardownMedia, not
    // here.
    if (status >= 300) {
      // Armed before it is told: a clock moved on at the report finds it.
      armTimer(m_hangupTimer, kHangupDelayMs);
      MSRP_CHAT_LOG(SAL::LOG_WARN, "%s(): received MSRP %d - hanging up", status);
      return;
    }
    // Provisional responses settle nothing; the entry waits for the final one.
    if (status < 200) return;
    const aString& tid = message.getTransactionId();
    bool initial = false, found = false;
    PendingSend entry;
    {
      SAL::MutexLock lock(m_chatLock);
      // An empty identifier means that no initial SEND is outstanding. Clearing it on a match lets
      // the connected event fire once for each initial request.
      if (!m_initialSendTransactionId.isEmpty() && tid == m_initialSendTransactionId) {
        initial = true;
        m_initialSendTransactionId = aString();
      }
      for (SAL::List<PendingSend>::Position pos = m_pendingSends.getHeadPosition(); pos;) {
        // getNext moves pos on, so the entry's own position has to be saved first for takeAt.
        SAL::List<PendingSend>::Position here = pos;
        if (m_pendingSends.getNext(pos).transactionId == tid) {
          entry = m_pendingSends.takeAt(here);
          found = true;
          break;
        }
      }
    }
    // The events are raised after m_chatLock is released, from the copy of the entry taken above.
    if (initial && events) events->onMSRPConnected(this);
    if (found) {
      if (events) events->onMSRPMessageSuccessful(this, entry.messageId, tid);
    } else if (!initial) {
      MSRP_CHAT_LOG(SAL::LOG_DEBUG, "%s(): %d for no outstanding SEND (%s)", status, tid.c_str());
    }
    return;
  }

  if (message.getMethod() == MSRPMessage::MSRP_METHOD_REPORT) {
    // A REPORT is a request with a transaction of its own, so the Message-ID is the only link to
    // the message it speaks of.
    if (message.getMessageId().isEmpty()) {
      MSRP_CHAT_LOG(SAL::LOG_ERROR, "%s(): Missing Message-ID attribute");
      return;
    }
    if (!events) return;
    if (message.getStatus().code == 200)
      events->onMSRPMessageSuccessful(this, message.getMessageId(), message.getTransactionId());
    else
      events->onMSRPMessageFailed(this, message.getMessageId(), message.getTransactionId());
    return;
  }
  if (message.getMethod() != MSRPMessage::MSRP_METHOD_SEND) return;

  std::string content;
  // The chunk is stored before it is answered, because the outcome picks the answer: 413 for
  // CHUNK_TOO_LARGE, 200 for all others, including dropped and waiting chunks.
  const ChunkResult result = addChunk(message, content);
  if (transport) {
    if (result == CHUNK_TOO_LARGE) {
      transport->sendMSRPResponseAsAsked(message, 413, "Message Too Large");
      return;
    }
    transport->sendMSRPResponseAsAsked(message, 200, "OK");
    // The success report once the whole message is in (its chunks may come
    // in any order).
    if (message.getSuccessReport() && result == CHUNK_COMPLETE) transport->sendSuccessReport(message);
  }
  // Delivery follows the response, so a slow handler does not delay the peer's 200. It does not
  // depend on the transport still being there.
  if (result == CHUNK_COMPLETE) dispatch(message, aString(content.data(), int(content.size())));
}

// The ranges are half-open, keyed by their start, and neither overlap nor touch, and coveredBytes
// is the sum of their lengths. The caller holds m_chatLock and passes a non-empty range.
void MSRPChatSession::cover(Partial& partial, uint64_t from, uint64_t to) {
  // Merge [from, to) into the covered ranges, counting new bytes only.
  auto it = partial.covered.upper_bound(from);
  if (it != partial.covered.begin()) {
    auto previous = std::prev(it);
    // With 0-100 covered, adding 50-150 takes the old range out (100 bytes off) and stores 0-150,
    // so the count is 150 and not 200. The comparison includes equality, so ranges that merely
    // touch are joined too.
    if (previous->second >= from) {
      from = previous->first;
      to = std::max(to, previous->second);
      partial.coveredBytes -= previous->second - previous->first;
      partial.covered.erase(previous);
    }
  }
  // Ranges that start inside the new one or right at its end are absorbed. With 0-10 and 20-30
  // covered, adding 10-20 leaves the single range 0-30 and a count of 30.
  it = partial.covered.lower_bound(from);
  while (it != partial.covered.end() && it->first <= to) {
    to = std::max(to, it->second);
    partial.coveredBytes -= it->second - it->first;
    it = partial.covered.erase(it);
  }
  partial.covered[from] = to;
  partial.coveredBytes += to - from;
}

// Collects the chunks of a message by Message-ID, in whatever order they come. content is filled
// only for CHUNK_COMPLETE; CHUNK_WAIT means that parts are still to come.
MSRPChatSession::ChunkResult MSRPChatSession::addChunk(const MSRPMessage& message, std::string& content) {
  const MSRPByteRange& range = message.getByteRange();
  const aString& body = message.getBody();
  const uint64_t length = uint64_t(body.getLength());
  // A negative setting is raised to 0 first, as the conversion to unsigned would otherwise turn it
  // into a huge limit.
  const uint64_t limit = uint64_t(std::max<int32_t>(
      0, SAL::ConfigurationStore::getInt("MSRP.Chat.MaxMessageSize", kDefaultMaxMessageSize)));
  const int32_t flag = message.getContinuationFlag();
  if (range.total == 0) return CHUNK_DROP;  // the empty SEND carries nothing
  // Ranges on the wire count from 1, and a start of 0 would wrap around in the subtraction below.
  if (range.from < 1) return CHUNK_DROP;
  const uint64_t start = range.from - 1;
  // The end comes from the bytes actually received, not from the range end in the header: a start
  // of 101 with 50 bytes covers offsets 100 to 150.
  const uint64_t stop = start + length;
  const bool totalKnown = range.total != MSRPByteRange::kUnknown;
  // The first test catches a sum that wrapped around. A chunk of 100 bytes starting at 151 of a
  // total of 200 ends at 250 and is refused as well.
  if (stop < start || stop > limit || (totalKnown && (range.total > limit || stop > range.total))) {
    MSRP_CHAT_LOG(SAL::LOG_WARN, "%s(): Chunk %" PRIu64 "-%" PRIu64 " of %s is beyond its size or the limit",
                  range.from, stop, message.getMessageId().c_str());
    SAL::MutexLock lock(m_chatLock);
    // One bad chunk spoils the message, so the parts collected so far are given up too.
    m_partialContent.erase(message.getMessageId().c_str());
    return CHUNK_TOO_LARGE;
  }
  // A chunk is the last one by its flag or because it reaches the stated total.
  const bool last = flag == MSRPMessage::MSRP_FLAG_COMPLETE || (totalKnown && stop == range.total);
  if (start == 0 && last && (!totalKnown || stop == range.total)) {
    // The whole message in one SEND (the usual case).
    SAL::MutexLock lock(m_chatLock);
    // Drops older parts kept under the same Message-ID, which would otherwise go on counting
    // towards the limit of incomplete messages.
    m_partialContent.erase(message.getMessageId().c_str());
    content.assign(body.c_str(), size_t(length));
    return CHUNK_COMPLETE;
  }
  const std::string key(message.getMessageId().c_str());
  SAL::MutexLock lock(m_chatLock);
  auto it = m_partialContent.find(key);
  // The sender has given up the message, so its collected parts are freed. The chunk itself is
  // still answered with 200.
  if (flag == MSRPMessage::MSRP_FLAG_ABORTED) {
    if (it != m_partialContent.end()) m_partialContent.erase(it);
    return CHUNK_DROP;
  }
  if (it == m_partialContent.end()) {
    // Bounds the memory a peer can tie up. Only a new message is refused; those already begun can
    // still be finished.
    if (int(m_partialContent.size()) >= kMaxIncompleteMessages) {
      MSRP_CHAT_LOG(SAL::LOG_WARN, "%s(): %d messages incomplete already, %s refused", kMaxIncompleteMessages,
                    key.c_str());
      return CHUNK_TOO_LARGE;
    }
    it = m_partialContent.emplace(key, Partial()).first;
  }
  Partial& partial = it->second;
  MSRP_CHAT_LOG(SAL::LOG_DEBUG, "%s(): Adding %d bytes to partial content, %d bytes total", int(length),
                int(partial.coveredBytes));
  if (totalKnown) {
    // Chunks of one message must agree on its total. A chunk with an unknown total is accepted and
    // leaves the known one in place.
    if (partial.total != MSRPByteRange::kUnknown && partial.total != range.total) {
      m_partialContent.erase(it);
      return CHUNK_TOO_LARGE;
    }
    partial.total = range.total;
  }
  // The buffer reaches to the highest end seen so far, so a later part may arrive first; the gap
  // holds zero bytes until its chunk comes.
  if (partial.content.size() < stop) partial.content.resize(size_t(stop));
  partial.content.replace(size_t(start), size_t(length), body.c_str(), size_t(length));
  // An empty final chunk covers nothing but still marks the end: starting at 101 with no body, it
  // sets lastEnd to 100.
  if (length > 0) cover(partial, start, stop);
  if (last) partial.lastEnd = stop;
  const uint64_t expected = partial.total != MSRPByteRange::kUnknown ? partial.total : partial.lastEnd;
  // Complete means the last chunk was seen, there are no gaps, and nothing lies beyond the end.
  // With 1-100 and 201-300 of 300 received, 200 bytes are covered and the message waits for
  // 101-200.
  if (partial.lastEnd == 0 || partial.coveredBytes != expected || partial.content.size() != expected)
    return CHUNK_WAIT;
  // partial refers into the map entry, so its content has to be moved out before the entry is
  // erased.
  content.swap(partial.content);
  m_partialContent.erase(it);
  return CHUNK_COMPLETE;
}

// Routes a complete message by its content type. Types other than these three are dropped here,
// although the SEND has already been answered.
void MSRPChatSession::dispatch(const MSRPMessage& message, const aString& content) {
  const ContentType type = message.getContentType();
  SAL::SmartPtr<MSRPHandler> events = handler();
  if (sameType(type, "text/plain")) {
    SimpleMessage plain;
    plain.setHeader("Content-Type", type.getType());
    plain.setBody(content, false);
    if (events) events->onMSRPMessage(this, message.getMessageId(), plain);
    // An arriving text ends the peer's composing state without waiting for an idle notice.
    setRemoteIsComposing(getRemoteUri(), false);
  } else if (sameType(type, kCpimType)) {
    receiveCpim(message.getMessageId(), content);
  } else if (sameType(type, kIsComposingType)) {
    IsComposing document;
    // A document that does not parse leaves the composing state as it was.
    if (document.parseBody(content)) setRemoteIsComposing(getRemoteUri(), document.isActive());
  }
}

Uri MSRPChatSession::cpimSender(const CPIMMessage& cpim) {
  // One-to-one: the peer of the dialog is the sender; the CPIM From is only
  // the sender's own claim.
  if (!isGroupSession() || !cpim.hasFrom()) return getRemoteUri();
  std::string text(cpim.getFrom().c_str());
  if (text.find("<\"") != std::string::npos) {
    MSRP_CHAT_LOG(SAL::LOG_ERROR, "%s(): Broken URI detected: [%s]", text.c_str());
    // Some senders put the bracket before the display name. Here it is removed, and the loop below
    // puts it back before the scheme: <"A" sip:b> becomes "A" <sip:b>.
    for (size_t pos; (pos = text.find("<\"")) != std::string::npos;) text.erase(pos, 1);
    for (const char* scheme : {"\" sip:", "\" tel:"}) {
      for (size_t pos = 0; (pos = text.find(scheme, pos)) != std::string::npos; pos += 3) text.insert(pos + 2, "<");
    }
    MSRP_CHAT_LOG(SAL::LOG_ERROR, "%s(): URI patched to [%s]", text.c_str());
  }
  Uri sender;
  // A sender that cannot be parsed or is anonymous cannot be told apart from others, so the remote
  // side of the dialog stands in for it.
  if (!sender.parseAddress(text.c_str(), int(text.size())) || strcasecmp(sender.getUser().c_str(), "anonymous") == 0)
    return getRemoteUri();
  return sender;
}

void MSRPChatSession::receiveCpim(const aString& messageId, aString content) {
  if (SAL::ConfigurationStore::getInt("MSRP.CPIM.IgnoreLeadingLinebreaks", 1) != 0) {
    // Line breaks before the first header would look like the end of an empty header block, so
    // they are skipped before parsing.
    int skip = 0;
    while (skip < content.getLength() && (content.c_str()[skip] == '\r' || content.c_str()[skip] == '\n')) ++skip;
    if (skip > 0) content = aString(content.c_str() + skip, content.getLength() - skip);
  }
  CPIMMessage cpim;
  if (!cpim.parse(content)) {
    MSRP_CHAT_LOG(SAL::LOG_WARN, "%s: Failed to parse CPIM message");
    return;
  }
  const Uri sender = cpimSender(cpim);
  SimpleMessage inner;
  const bool innerParsed = cpim.getInnerMessage(inner);
  // Composing notices only change the state and are not passed on as messages. One whose document
  // does not parse falls through and is delivered like other CPIM content.
  if (innerParsed && sameType(inner.getContentType(), kIsComposingType)) {
    IsComposing document;
    if (document.parseBody(inner.getWireBody())) {
      setRemoteIsComposing(sender, document.isActive());
      return;
    }
  }
  if (sameType(cpim.getContentType(), kIsComposingType)) {
    MSRP_CHAT_LOG(SAL::LOG_ERROR, "%s(): Malformed CPIM is-composing received, handling anyways");
    IsComposing document;
    if (document.parseBody(cpim.getWireBody())) {
      setRemoteIsComposing(sender, document.isActive());
      return;
    }
  }
  const ContentType cpimType = cpim.getContentType();
  // The CPIM message's own content type decides when it has one; the inner type is looked at only
  // otherwise.
  const bool notification = !cpimType.isEmpty() ? cpimType.getType() == kImdnType
                                                : (innerParsed && inner.getContentType().getType() == kImdnType);
  SAL::SmartPtr<MSRPHandler> events = handler();
  if (!events) return;
  events->onMSRPCPIM(this, messageId, cpim);
  // A delivery or display notification is generated without typing, so it must not end the
  // sender's composing state.
  if (!notification) setRemoteIsComposing(sender, false);
}

// ---- sending ----------------------------------------------------------------------------------

bool MSRPChatSession::buildSend(MSRPMessage& send, const aString& contentType, const aString& body,
                                const aString& messageId) {
  SAL::SmartPtr<MSRPMediaSessionTransport> transport = getTransport();
  if (!transport) return false;
  send.setToPath(transport->getRemotePath());
  send.setFromPath(transport->getLocalPath());
  // An empty identifier asks for a new one. Callers read it back from send, since it is what ties
  // later reports to the message.
  if (messageId.isEmpty())
    send.generateMessageId();
  else
    send.setMessageId(messageId);
  send.setHeader("Content-Type", contentType);
  const uint64_t length = uint64_t(body.getLength());
  // The whole body is declared as one range: 120 bytes give 1-120 of 120.
  send.setByteRange(MSRPByteRange(1, length, length));
  send.setBody(body);
  return true;
}

bool MSRPChatSession::wrapInCpim(const aString& inner, aString& out) {
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  Uri from, to;
  if (dialog) {
    from = addressOnly(dialog->getLocalIdentityUri(Uri()));
    to = addressOnly(dialog->getLocalUri());
  }
  {
    SAL::MutexLock lock(m_chatLock);
    // A name set with setDisplayName goes in after addressOnly has stripped the identity's own;
    // without one, From carries no name.
    if (!m_displayName.isEmpty()) from.setDisplayName(m_displayName);
  }
  if (SAL::ConfigurationStore::getInt("MSRP.Chat.AnonymizeCPIM", 0) != 0) {
    to.setAnonymous();
    // In a group From stays readable, because it is how the other members learn who wrote;
    // cpimSender relies on it in the same way.
    if (!isGroupSession()) from.setAnonymous();
  }
  CPIMMessage cpim;
  cpim.setHeader("From", from.getNameAddrText());
  cpim.setHeader("To", to.getNameAddrText());
  cpim.setBody(inner, false);
  cpim.toString(out);
  return true;
}

void MSRPChatSession::addPending(const aString& transactionId, const aString& messageId) {
  SAL::MutexLock lock(m_chatLock);
  m_pendingSends.addTail(PendingSend{transactionId, messageId});
}

aString MSRPChatSession::sendMessage(const SimpleMessage& message, bool wrapInCpim, bool forceReports) {
  return sendChatMessage(message, wrapInCpim, forceReports, nullptr);
}

// Returns the Message-ID, or empty text when nothing could be built. transactionId is written only
// when the transport took the message; otherwise the caller's value stays.
aString MSRPChatSession::sendChatMessage(const SimpleMessage& message, bool wrapInCpim, bool forceReports,
                                         aString* transactionId) {
  SAL::SmartPtr<MSRPMediaSessionTransport> transport = getTransport();
  if (!transport) {
    MSRP_CHAT_LOG(SAL::LOG_WARN, "%s(): Transport is not set");
    return aString();
  }
  // A copy, so that the default content type can be added without touching the caller's message.
  SimpleMessage chat(message);
  if (chat.getContentType().isEmpty()) {
    MSRP_CHAT_LOG(SAL::LOG_WARN, "%s(): Message does not have a content type, using text/plain");
    chat.setHeader("Content-Type", "text/plain");
  }
  MSRPMessage send(MSRPMessage::MSRP_METHOD_SEND);
  if (!wrapInCpim) {
    if (!buildSend(send, chat.getContentType().getText(), chat.getWireBody(), aString())) return aString();
  } else {
    aString inner, cpim;
    // The inner text includes the message's own headers, so its real content type survives
    // although the SEND itself says CPIM.
    chat.toString(inner);
    // The parameter of the same name hides the method, hence the explicit this.
    this->wrapInCpim(inner, cpim);
    if (!buildSend(send, aString(kCpimType), cpim, aString())) return aString();
  }
  if (m_bReports || forceReports) {
    send.setSuccessReport(true);
    send.setFailureReport(MSRPMessage::FAILURE_REPORT_YES);
  }
  const aString messageId = send.getMessageId();
  // Entered before the send, because the response may be handled on another thread before
  // sendMessage returns and would then find no entry.
  addPending(send.getTransactionId(), messageId);
  const int result = transport->sendMessage(send);
  // Sending a real message ends the local composing state; a composing notice must not end the
  // state it announces.
  if (!sameType(chat.getContentType(), kIsComposingType)) setLocalMessageSent(getRemoteUri());
  // -2: the socket took part of it now, the rest is queued and goes too.
  if ((result > 0 || result == -2) && transactionId) *transactionId = send.getTransactionId();
  return messageId;
}

aString MSRPChatSession::sendCpimMessage(const CPIMMessage& cpim, const aString& messageId, aString* transactionId) {
  SAL::SmartPtr<MSRPMediaSessionTransport> transport = getTransport();
  if (!transport) {
    MSRP_CHAT_LOG(SAL::LOG_WARN, "%s(): Transport is not set");
    return aString();
  }
  SimpleMessage inner;
  const bool innerParsed = cpim.getInnerMessage(inner);
  // A peer without CPIM support can still get plain text, unwrapped and under a newly generated
  // Message-ID instead of the caller's. Other inner types are refused with empty text.
  if (!remoteAcceptsCpim()) {
    if (!innerParsed || inner.getContentType().isEmpty()) {
      MSRP_CHAT_LOG(SAL::LOG_DEBUG, "%s(): CPIM message body could not be parsed");
      return aString();
    }
    // Sent as it is, with the transaction the caller ties its 200 to.
    if (sameType(inner.getContentType(), "text/plain")) return sendChatMessage(inner, false, false, transactionId);
    MSRP_CHAT_LOG(SAL::LOG_DEBUG, "%s(): Remote does not accept CPIM - not sending message of type %s",
                  inner.getContentType().getType().c_str());
    return aString();
  }
  aString text;
  cpim.toString(text);
  MSRPMessage send(MSRPMessage::MSRP_METHOD_SEND);
  if (!buildSend(send, aString(kCpimType), text, messageId)) return aString();
  if (m_bReports) {
    send.setSuccessReport(true);
    send.setFailureReport(MSRPMessage::FAILURE_REPORT_YES);
  }
  const aString id = send.getMessageId();
  // Entered before sending for the same reason as in sendChatMessage.
  addPending(send.getTransactionId(), id);
  const int result = transport->sendMessage(send);
  // Checks both places where the type can stand, as receiveCpim does for incoming messages.
  const bool isComposing = sameType(cpim.getContentType(), kIsComposingType) ||
                           (innerParsed && sameType(inner.getContentType(), kIsComposingType));
  if (!isComposing) setLocalMessageSent(getRemoteUri());
  // -2: the socket took part of it now, the rest is queued and goes too.
  if ((result > 0 || result == -2) && transactionId) *transactionId = send.getTransactionId();
  return id;
}

// ---- is-composing -------------------------------------------------------------------------------

void MSRPChatSession::setIsComposing(bool active) {
  // Before the connection stands there is nobody to tell, so the local state is not started
  // either.
  if (!isConnected()) return;
  setLocalIsComposing(getRemoteUri(), active);
}

void MSRPChatSession::getTimerManager(SAL::SmartPtr<SAL::TimerManager>& manager) {
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  if (dialog)
    manager = dialog->getTimerManager();
  else
    manager.clear();
}

void MSRPChatSession::sendIsComposing(const Uri& peer, bool active, uint32_t refresh) {
  (void)peer;
  MSRP_CHAT_LOG(SAL::LOG_DEBUG, "%s(%d, %d)", int(active), int(refresh));
  IsComposing document;
  if (active) {
    document.setActive();
    document.setRefresh(refresh);
  } else {
    document.setIdle();
    // An idle notice carries this fixed value and ignores the refresh argument.
    document.setRefresh(120);
  }
  const aString xml = document.Generate();
  SAL::SmartPtr<MSRPMediaSessionTransport> transport = getTransport();
  if (transport) {
    MSRPMessage send(MSRPMessage::MSRP_METHOD_SEND);
    bool built;
    if (isGroupSession()) {
      SimpleMessage inner;
      inner.setHeader("Content-Type", kIsComposingType);
      inner.setBody(xml, false);
      aString innerText, cpim;
      inner.toString(innerText);
      wrapInCpim(innerText, cpim);
      built = buildSend(send, aString(kCpimType), cpim, aString());
    } else {
      built = buildSend(send, aString(kIsComposingType), xml, aString());
    }
    // Not entered in m_pendingSends, so no success or error event follows; its 200 is merely
    // logged in onMessage as belonging to no outstanding SEND.
    if (built) transport->sendMessage(send);
  }
  SAL::SmartPtr<MSRPHandler> events = handler();
  if (events) events->onMSRPIsComposingSent(active);
}

void MSRPChatSession::notifyRemoteIsComposing(const Uri& peer, bool composing) {
  MSRP_CHAT_LOG(SAL::LOG_DEBUG, "%s(%s,%d)", peer.getAddress().c_str(), int(composing));
  SAL::SmartPtr<MSRPHandler> events = handler();
  if (events) events->onMSRPIsComposing(this, peer, composing);
}

}  // namespace SIP
